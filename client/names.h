// `cogniflux tag`, `untag`, `pin`, `unpin`, `keep`, `list --all` and `prune`: the names, pins and retention the
// store keeps for an application (TagNetwork, UntagNetwork, PinNetwork, SetNetworksKept of the typed interface,
// docs/dbus-api.md), the applications it holds networks of (ListApplications), and the removal of networks by
// application and age (RemoveNetworkBy with each network's id, so that a learn beside it never makes it remove
// another network).
//
// Each Run_ function returns the exit status as the other subcommands do (client/commands.h). Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/commands.h"
#include "client/network_choice.h"

namespace client {

struct TagOptions {
  RequestOptions request;
  std::string name;
  NetworkChoice network;  // tag, pin, unpin: the newest by default
  bool pinned = true;     // pin (true) or unpin
};

struct KeepOptions {
  RequestOptions request;
  std::int32_t count = 0;
};

struct ApplicationsOptions {
  RequestOptions request;
  std::string prefix;
  bool json = false;
};

struct PruneOptions {
  RequestOptions request;
  std::string prefix;
  std::optional<std::int64_t> older_than;  // seconds
  bool dry_run = false;
  bool include_named = false;  // remove named and pinned networks too
};

int Run_Tag(const TagOptions& options);
int Run_Untag(const TagOptions& options);
int Run_Pin(const TagOptions& options);
// Prints the id of each network the lower count aged out, one a line.
int Run_Keep(const KeepOptions& options);
int Run_List_Applications(const ApplicationsOptions& options);
int Run_Prune(const PruneOptions& options);

// Pure parts, for the tests.

// A duration such as "90s", "15m", "12h", "30d" or "2w" (a whole number and one unit) in seconds. False with
// *error naming the text when it is not one.
bool Parse_Duration(const std::string& text, std::int64_t* seconds, std::string* error);

// The seconds since 1970 of an RFC 3339 time in UTC as the server gives it ("2026-12-25T10:48:00.123456789Z",
// the fraction optional). False when it is not one.
bool Parse_Created(const std::string& text, std::int64_t* seconds);

// The text of `cogniflux list --all` for ListApplications' items, each as a JSON object.
std::string Format_Application_Table(const std::vector<std::string>& applications);

}  // namespace client
