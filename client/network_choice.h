// NetworkChoice: which stored network a subcommand names, from -g/--generation, --id or --name (at most one;
// the newest without any), and how its typed call names it: a generation as the methods that take one, an id or
// a name as a selector (a{sv}: {"id": s} or {"name": s}) of their by-selector forms (docs/dbus-api.md).
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/bus_value.h"

namespace client {

struct NetworkChoice {
  std::optional<std::int32_t> generation;  // 0 the newest (also when nothing is given), -1 to -4 older ones
  std::string id;                          // by its stable id, when not empty
  std::string name;                        // by a name the application gave it, when not empty

  bool By_Selector() const { return !id.empty() || !name.empty(); }
  std::int32_t Generation() const { return generation.value_or(0); }
};

// The member to call for `member` (one of Think, Evaluate, VerifyNetwork, DescribeNetwork, ExportNetwork,
// RemoveNetwork) and `choice`: that member for a generation, its by-selector form otherwise.
std::string Member_For(const std::string& member, const NetworkChoice& choice);

// The argument that names the network in that call: the generation (i), or the selector (a{sv}).
BBusValue Network_Argument(const NetworkChoice& choice);

// The selector of any choice ({"generation": i}, {"id": s} or {"name": s}), for the methods that take one only.
BBusValue Selector_Of(const NetworkChoice& choice);

// How the messages name the network: "generation -1", "id 0f6e...", "name \"production\"".
std::string Choice_Text(const NetworkChoice& choice);

// True when `info` (a network's info, as ListNetworks gives it) is the network `choice` names.
bool Info_Chosen(const BBusValue& info, const NetworkChoice& choice);

}  // namespace client
