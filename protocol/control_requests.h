// The descriptions of the control requests and their replies, all answered in the reply to their
// synchronous send: the cancel request 'cncl' and its reply 'cnok', the status request 'stat' and its reply
// 'stok'. They are what docs/protocol.md lists for each message; the server reads "request_token" with
// Request_Token (server/requests/client_messenger.h) and builds the replies itself. Every field is bounded: the
// strings by the bus's message size limit, "cancelled" by the learn workers plus the learn queue's bound
// (--max-queued), and the "running" array of the status by the learn workers. Constants; any thread.
#pragma once

#include <span>

#include "protocol/replies.h"

namespace protocol {

// The four messages, each with its fields in the order in which they are written.
std::span<const MessageFields> Control_Descriptions();

}  // namespace protocol
