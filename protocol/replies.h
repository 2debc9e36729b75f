// The descriptions of the server's replies and reports: the acknowledgement 'rslt', the error reply
// 'boko', the learn reply 'leok', the think reply 'thok', the progress report 'lepr' and the evaluate reply
// 'evok', each with its fields in the order in which the server adds them. They are what docs/protocol.md
// lists for each message; the server builds the messages itself. A think request with "packed" (protocol/think_request.h)
// gets 'thok' with the same fields whose "YouSend" and "IThink" hold one vector item per scheme instead of one
// double per item. Constants; any thread.
#pragma once

#include <span>

#include "platform/support_defs.h"
#include "protocol/message_description.h"

namespace protocol {

struct MessageFields {
  uint32 what;
  std::span<const FieldSpec> fields;
};

// The six messages the server sends, each with its fields.
std::span<const MessageFields> Reply_Descriptions();

}  // namespace protocol
