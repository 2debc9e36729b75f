/*
 * Holds the constant tables that describe the cancel and status messages, one row per field, and
 * hands them out as one span. The tables are static, so the span stays valid for the whole run.
 */
#include "protocol/control_requests.h"

#include "protocol/protocol.h"

namespace protocol {
namespace {

constexpr FieldSpec kSignature{.name = kSignatureApp, .type = B_STRING_TYPE, .missing = kErrLoopSignature};
// Shared by all four messages, so a change here alters the requests and the replies alike.
constexpr FieldSpec kToken{.name = kRequestToken, .type = B_STRING_TYPE, .presence = Presence::kOptional};

// A cancel with a token stops only the learn that carries the same token.
constexpr FieldSpec kCancelFields[] = {kSignature, kToken};
constexpr FieldSpec kCancelReplyFields[] = {{.name = kCancelled, .type = B_INT32_TYPE}, kToken};
constexpr FieldSpec kStatusFields[] = {kSignature, kToken};
constexpr FieldSpec kStatusReplyFields[] = {{.name = kServerStatus, .type = B_STRING_TYPE}, kToken};

constexpr MessageFields kMessages[] = {
    {kCancelRequest, kCancelFields},
    {kCancelReply, kCancelReplyFields},
    {kStatusRequest, kStatusFields},
    {kStatusReply, kStatusReplyFields},
};

}  // namespace

std::span<const MessageFields> Control_Descriptions() { return kMessages; }

}  // namespace protocol
