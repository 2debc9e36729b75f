// The requests that manage a client's stored networks, and their replies, each answered in the reply to its
// synchronous send: 'lsnt' list ('lsok'), 'exnt' export ('exok'), 'imnt' import ('imok'), 'rmnt' remove
// ('rmok'); a network's names and pin and the client's retention: 'nmnt' name ('nmok'), 'unnm' remove a name
// ('unok'), 'pinn' pin or unpin ('piok'), 'kpnt' networks kept ('kpok'); and 'lssg' the signatures the store
// holds networks of ('sgok'). A request's fields are read into one NetworkRequest with its description;
// docs/protocol.md lists the fields and bounds of each.
//
// Pure; any thread. The descriptions are constants.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "platform/message.h"
#include "platform/support_defs.h"
#include "protocol/message_description.h"
#include "protocol/replies.h"

namespace protocol {

// The oldest generation a signature keeps by default, with its five networks (the newest is 0), and the oldest
// any signature can keep, with the most networks a signature may keep (100).
inline constexpr int32 kOldestDefaultGeneration = -4;
inline constexpr int32 kOldestGeneration = -99;
// The longest network text an import takes (far above any network a learn in the server's bounds makes
// that fits in one bus message) and the longest lineage (more than the largest one export can give: 64
// annotations of 4 KiB whose every byte the JSON escapes as six, and a curve of 1000 points).
inline constexpr int64 kMaxImportBytes = int64(64) << 20;
inline constexpr int64 kMaxLineageBytes = int64(4) << 20;
// The largest magnitude of a weight an imported network may hold; every other value of its file (the nodes'
// values and error terms, the links' other values) must be finite too. A learn stores only finite values (its
// numbers must be finite, and a training whose values overflowed is not kept), but a finite weight can still
// be too large to run: a think's sums over a layer would overflow to infinity and answer NaN. Within this
// bound they cannot past the input layer: a layer holds at most kMaxNeurons (10^6) neurons, each output a
// sigmoid in [0, 1], so every later sum stays below 10^306.
inline constexpr double kMaxImportedWeight = 1e300;

struct NetworkRequest {
  std::string signature_app;
  Defaulted<int32> generation{0};  // export: 0 when missing; remove: required (checked by the server)
  std::optional<std::string> network_id;  // export, remove: the network by its id, in place of the generation
  std::optional<std::string> network_name;  // export, remove, name, pin: the network by a name of its client's
  std::string name;                // name, remove a name: the name given or taken away
  bool pinned = false;             // pin: true pins, false (or missing) unpins
  std::optional<int32> networks_kept;  // networks kept: how many (required, checked by the server)
  std::optional<std::string> prefix;   // the signatures: only those starting with it
  std::string network;             // import: the network file's text
  std::optional<std::string> lineage;  // import: its lineage, a JSON object as export gives it
  std::optional<std::string> request_token;
};

// The fields of the request `what` (kListNetworks, kExportNetwork, kImportNetwork, kRemoveNetwork,
// kNameNetwork, kUnnameNetwork, kPinNetwork, kKeepNetworks, kListSignatures); empty for another what-code.
std::span<const FieldRow<NetworkRequest>> Network_Request_Fields(uint32 what);

// Reads and checks the fields of `message`, a request of its what-code. True with *request filled, or
// false with the error text in *error.
bool Read_Network_Request(const BMessage& message, NetworkRequest* request, std::string* error);

// The what-codes of the requests above, in their order.
std::span<const uint32> Network_Request_Codes();

// The one network a request names: which of "generation", "network_id" and "network_name" it gives. Empty
// when it gives at most one; otherwise the refusal's text, naming those given (Several_Selectors_Text).
std::string Selector_Conflict(bool generation, bool network_id, bool network_name);

// The replies 'lsok', 'exok', 'imok', 'rmok', 'nmok', 'unok', 'piok', 'kpok' and 'sgok', each with its fields.
std::span<const MessageFields> Network_Reply_Descriptions();

}  // namespace protocol
