// The descriptions of the control requests and their replies, all answered in the reply to their
// synchronous send: the cancel request 'cncl' and its reply 'cnok', the status request 'stat' and its reply
// 'stok'. They are what docs/protocol.md lists for each message; the server reads "request_token" with
// Request_Token (server/client_messenger.h) and builds the replies itself. Constants; any thread.
#pragma once

#include <span>

#include "protocol/replies.h"

namespace protocol {

// The four messages, each with its fields in the order in which they are written.
std::span<const MessageFields> Control_Descriptions();

}  // namespace protocol
