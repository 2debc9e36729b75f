/*
 * Describes the fields of the network management requests and their replies as constant tables,
 * and reads a request through them. Read_Network_Request picks the table by the message's
 * what-code, binds its rows to the members of a NetworkRequest and leaves the reading and checking
 * to Read_Fields. A row concerns a single field, so rules across fields stay outside the tables:
 * Selector_Conflict covers the one about naming a network in several ways, and the caller has to
 * ask it separately. A new request needs its table, a case in the switch and an entry in kCodes,
 * and its reply an entry in kReplies.
 */
#include "protocol/network_requests.h"

#include <vector>

#include "protocol/protocol.h"

namespace protocol {
namespace {

using N = NetworkRequest;

// A signature of another type counts as missing instead of getting a type error of its own. The
// row sets no length bound; protocol.h places that check at admission.
constexpr FieldRow<NetworkRequest> kSignature = {
    {.name = kSignatureApp, .type = B_STRING_TYPE, .mistyped = Mistyped::kMissing}, &N::signature_app};
constexpr FieldRow<NetworkRequest> kToken = {
    {.name = kRequestToken, .type = B_STRING_TYPE, .presence = Presence::kOptional, .mistyped = Mistyped::kMissing},
    &N::request_token};
// Accepts -99 to 0, where 0 is the newest network; 1 and -100 are both refused. Whether the client
// has a network that old is not checked here.
constexpr FieldRow<NetworkRequest> kGenerationRow = {
    {.name = kGeneration,
     .type = B_INT32_TYPE,
     .presence = Presence::kOptional,
     .checks = {Type(), At_Least(kOldestGeneration), At_Most(0)}},
    &N::generation};
constexpr FieldRow<NetworkRequest> kNetworkIdRow = {
    {.name = kNetworkId, .type = B_STRING_TYPE, .presence = Presence::kOptional, .checks = {Type(), Bytes_At_Most(64)}},
    &N::network_id};

// Selects an existing network by name, unlike kNameRow, which holds the name to give or take away.
// Both share one length bound, so a name short enough to be given is short enough to select by.
constexpr FieldRow<NetworkRequest> kNetworkNameRow = {
    {.name = kNetworkName,
     .type = B_STRING_TYPE,
     .presence = Presence::kOptional,
     .checks = {Type(), Bytes_At_Most(kMaxNetworkNameBytes)}},
    &N::network_name};
constexpr FieldRow<NetworkRequest> kNameRow = {
    {.name = kName,
     .type = B_STRING_TYPE,
     .missing = "name not found",
     .checks = {Type(), Bytes_At_Most(kMaxNetworkNameBytes)}},
    &N::name};

constexpr FieldRow<NetworkRequest> kListFields[] = {kSignature, kToken};
constexpr FieldRow<NetworkRequest> kExportFields[] = {kSignature, kGenerationRow, kNetworkIdRow, kNetworkNameRow,
                                                      kToken};
// Only type and size are checked here: at most 64 MiB of network text and 4 MiB of lineage.
// Whether either text parses is left to later steps.
constexpr FieldRow<NetworkRequest> kImportFields[] = {
    kSignature,
    {{.name = kNetwork,
      .type = B_STRING_TYPE,
      .missing = "network not found",
      .checks = {Type(), Bytes_At_Most(kMaxImportBytes)}},
     &N::network},
    {{.name = kLineage,
      .type = B_STRING_TYPE,
      .presence = Presence::kOptional,
      .checks = {Type(), Bytes_At_Most(kMaxLineageBytes)}},
     &N::lineage},
    kToken,
};
// All three selectors are optional in these rows, so a remove that names no network passes this
// table. The server has to insist on one before it removes anything.
constexpr FieldRow<NetworkRequest> kRemoveFields[] = {kSignature, kGenerationRow, kNetworkIdRow, kNetworkNameRow,
                                                      kToken};
constexpr FieldRow<NetworkRequest> kNameFields[] = {kSignature,     kNameRow, kGenerationRow, kNetworkIdRow,
                                                    kNetworkNameRow, kToken};
// Takes no selector: the name alone says what to remove.
constexpr FieldRow<NetworkRequest> kUnnameFields[] = {kSignature, kNameRow, kToken};
// A missing "pinned" leaves the member as it was, which is false in a fresh NetworkRequest, so
// such a request unpins.
constexpr FieldRow<NetworkRequest> kPinFields[] = {
    kSignature,
    kGenerationRow,
    kNetworkIdRow,
    kNetworkNameRow,
    {{.name = kPinned, .type = B_BOOL_TYPE, .presence = Presence::kOptional, .checks = {Type()}}, &N::pinned},
    kToken,
};
// The row sets only the lower bound, so 0 is refused here but a count above the store's maximum is
// not. The optional member lets the server tell a missing count from a given one.
constexpr FieldRow<NetworkRequest> kKeepFields[] = {
    kSignature,
    {{.name = kNetworksKept, .type = B_INT32_TYPE, .presence = Presence::kOptional, .checks = {Type(), At_Least(1)}},
     &N::networks_kept},
    kToken,
};
constexpr FieldRow<NetworkRequest> kSignaturesFields[] = {
    kSignature,
    {{.name = kPrefix, .type = B_STRING_TYPE, .presence = Presence::kOptional, .checks = {Type(), Bytes_At_Most(255)}},
     &N::prefix},
    kToken,
};
// A malformed table stops the build instead of failing on a request. Each request table needs its
// own line here.
static_assert(Well_Formed(std::span<const FieldRow<NetworkRequest>>(kListFields)));
static_assert(Well_Formed(std::span<const FieldRow<NetworkRequest>>(kNameFields)));
static_assert(Well_Formed(std::span<const FieldRow<NetworkRequest>>(kUnnameFields)));
static_assert(Well_Formed(std::span<const FieldRow<NetworkRequest>>(kPinFields)));
static_assert(Well_Formed(std::span<const FieldRow<NetworkRequest>>(kKeepFields)));
static_assert(Well_Formed(std::span<const FieldRow<NetworkRequest>>(kSignaturesFields)));
static_assert(Well_Formed(std::span<const FieldRow<NetworkRequest>>(kExportFields)));
static_assert(Well_Formed(std::span<const FieldRow<NetworkRequest>>(kImportFields)));
static_assert(Well_Formed(std::span<const FieldRow<NetworkRequest>>(kRemoveFields)));

constexpr FieldSpec kReplyToken{.name = kRequestToken, .type = B_STRING_TYPE, .presence = Presence::kOptional};
// A list without items puts no field into the message, so the list is optional: a client with no
// networks gets a reply without "networks".
constexpr FieldSpec kListReplyFields[] = {
    {.name = kNetworks, .type = B_STRING_TYPE, .shape = Shape::kList, .presence = Presence::kOptional}, kReplyToken};
// Lineage is required here although an import may leave it out.
constexpr FieldSpec kExportReplyFields[] = {
    {.name = kNetwork, .type = B_STRING_TYPE},
    {.name = kLineage, .type = B_STRING_TYPE},
    {.name = kNames, .type = B_STRING_TYPE, .shape = Shape::kList, .presence = Presence::kOptional},
    {.name = kPinned, .type = B_BOOL_TYPE, .presence = Presence::kOptional},
    kReplyToken};
// Shared by the import, remove, unname and pin replies; a field added here would appear in the
// description of all four.
constexpr FieldSpec kTokenOnly[] = {kReplyToken};
constexpr FieldSpec kNameReplyFields[] = {{.name = kMovedFrom, .type = B_STRING_TYPE}, kReplyToken};
constexpr FieldSpec kKeepReplyFields[] = {
    {.name = kAgedOut, .type = B_STRING_TYPE, .shape = Shape::kList, .presence = Presence::kOptional}, kReplyToken};
constexpr FieldSpec kSignaturesReplyFields[] = {
    {.name = kSignatures, .type = B_STRING_TYPE, .shape = Shape::kList, .presence = Presence::kOptional},
    kReplyToken};

constexpr MessageFields kReplies[] = {
    {kListReply, kListReplyFields},   {kExportReply, kExportReplyFields}, {kImportReply, kTokenOnly},
    {kRemoveReply, kTokenOnly},       {kNameReply, kNameReplyFields},     {kUnnameReply, kTokenOnly},
    {kPinReply, kTokenOnly},          {kKeepReply, kKeepReplyFields},     {kSignaturesReply, kSignaturesReplyFields},
};

// Kept by hand in step with the switch in Network_Request_Fields. A code listed only here would
// get an empty table, and one only in the switch would be absent from Network_Request_Codes.
constexpr uint32 kCodes[] = {kListNetworks, kExportNetwork, kImportNetwork, kRemoveNetwork, kNameNetwork,
                             kUnnameNetwork, kPinNetwork,   kKeepNetworks,  kListSignatures};


}  // namespace

std::span<const FieldRow<NetworkRequest>> Network_Request_Fields(uint32 what) {
  switch (what) {
    case kListNetworks:
      return kListFields;
    case kExportNetwork:
      return kExportFields;
    case kImportNetwork:
      return kImportFields;
    case kRemoveNetwork:
      return kRemoveFields;
    case kNameNetwork:
      return kNameFields;
    case kUnnameNetwork:
      return kUnnameFields;
    case kPinNetwork:
      return kPinFields;
    case kKeepNetworks:
      return kKeepFields;
    case kListSignatures:
      return kSignaturesFields;
    default:
      return {};
  }
}

// Nothing here clears *request, so pass a fresh one, or values of an earlier message may remain in
// fields this one lacks. An unknown what-code yields no rows and is not refused here for its code,
// so check the code first.
bool Read_Network_Request(const BMessage& message, NetworkRequest* request, std::string* error) {
  return Read_Fields(Bind(Network_Request_Fields(message.what), request), message, std::nullopt, error);
}

std::span<const uint32> Network_Request_Codes() { return kCodes; }

std::string Selector_Conflict(bool generation, bool network_id, bool network_name) {
  if (int(generation) + int(network_id) + int(network_name) < 2) return "";
  std::vector<std::string> given;
  if (generation) given.push_back(kGeneration);
  if (network_id) given.push_back(kNetworkId);
  if (network_name) given.push_back(kNetworkName);
  std::string text;
  for (size_t i = 0; i < given.size(); ++i) {
    // Joins the names as prose: two give "generation and network_id", three give "generation,
    // network_id and network_name". The first item is tested before the last so that it gets no
    // separator.
    text += (i == 0 ? "" : i + 1 == given.size() ? " and " : ", ") + given[i];
  }
  return Several_Selectors_Text(text);
}

std::span<const MessageFields> Network_Reply_Descriptions() { return kReplies; }

}  // namespace protocol
