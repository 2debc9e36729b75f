#include "protocol/network_requests.h"

#include "protocol/protocol.h"

namespace protocol {
namespace {

using N = NetworkRequest;

constexpr FieldRow<NetworkRequest> kSignature = {
    {.name = kSignatureApp, .type = B_STRING_TYPE, .mistyped = Mistyped::kMissing}, &N::signature_app};
constexpr FieldRow<NetworkRequest> kToken = {
    {.name = kRequestToken, .type = B_STRING_TYPE, .presence = Presence::kOptional, .mistyped = Mistyped::kMissing},
    &N::request_token};
constexpr FieldRow<NetworkRequest> kGenerationRow = {
    {.name = kGeneration,
     .type = B_INT32_TYPE,
     .presence = Presence::kOptional,
     .checks = {Type(), At_Least(kOldestGeneration), At_Most(0)}},
    &N::generation};
constexpr FieldRow<NetworkRequest> kNetworkIdRow = {
    {.name = kNetworkId, .type = B_STRING_TYPE, .presence = Presence::kOptional, .checks = {Type(), Bytes_At_Most(64)}},
    &N::network_id};

constexpr FieldRow<NetworkRequest> kListFields[] = {kSignature, kToken};
constexpr FieldRow<NetworkRequest> kExportFields[] = {kSignature, kGenerationRow, kNetworkIdRow, kToken};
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
constexpr FieldRow<NetworkRequest> kRemoveFields[] = {kSignature, kGenerationRow, kNetworkIdRow, kToken};
static_assert(Well_Formed(std::span<const FieldRow<NetworkRequest>>(kListFields)));
static_assert(Well_Formed(std::span<const FieldRow<NetworkRequest>>(kExportFields)));
static_assert(Well_Formed(std::span<const FieldRow<NetworkRequest>>(kImportFields)));
static_assert(Well_Formed(std::span<const FieldRow<NetworkRequest>>(kRemoveFields)));

constexpr FieldSpec kReplyToken{.name = kRequestToken, .type = B_STRING_TYPE, .presence = Presence::kOptional};
constexpr FieldSpec kListReplyFields[] = {
    {.name = kNetworks, .type = B_STRING_TYPE, .shape = Shape::kList, .presence = Presence::kOptional}, kReplyToken};
constexpr FieldSpec kExportReplyFields[] = {
    {.name = kNetwork, .type = B_STRING_TYPE}, {.name = kLineage, .type = B_STRING_TYPE}, kReplyToken};
constexpr FieldSpec kTokenOnly[] = {kReplyToken};

constexpr MessageFields kReplies[] = {
    {kListReply, kListReplyFields},
    {kExportReply, kExportReplyFields},
    {kImportReply, kTokenOnly},
    {kRemoveReply, kTokenOnly},
};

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
    default:
      return {};
  }
}

bool Read_Network_Request(const BMessage& message, NetworkRequest* request, std::string* error) {
  return Read_Fields(Bind(Network_Request_Fields(message.what), request), message, std::nullopt, error);
}

std::span<const MessageFields> Network_Reply_Descriptions() { return kReplies; }

}  // namespace protocol
