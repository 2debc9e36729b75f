// The control requests answered at once, in the reply to their send (server/requests/admission.h): the cancel
// request 'cncl' and the status request 'stat'. Both work with what they are handed (server/requests/
// server_parts.h), so they can be served by any holder of those parts, an application object or a test.
//
// Runs on the thread that admits the request (the message loop's).
#pragma once

#include <string>

#include "platform/message.h"
#include "server/requests/reply_route.h"
#include "server/requests/server_parts.h"

// 'cncl': takes the signature's learns still waiting in parts.learn_queue out of it, each getting 'boko'
// "Training cancelled", and stops its running learns (parts.learns), each ending at the end of its current
// pattern with the same text and storing nothing; only the request whose "request_token" is the cancel's
// own, when the cancel has one. Replies 'cnok' with "cancelled", how many learns it took out and stopped
// together.
LoopAnswer Answer_Cancel(const BMessage& request, const std::string& signature, ServerParts& parts);

// 'stat': replies 'stok' with "status", a JSON object: "version", "uptime_seconds", "data_directory",
// "running" (one object per running learn: "signature", "request_token" (null when none), "pass",
// "learned", "patterns", "seconds"), "learn_waiting", "think_waiting" and "direct_lines" (open now).
LoopAnswer Answer_Status(const BMessage& request, const std::string& signature, ServerParts& parts);
