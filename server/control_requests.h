// The control requests the message loop answers itself (server/loop_requests.h): the cancel request 'cncl'
// and the status request 'stat'; and how the server tells the client of a request that was queued but will
// not be served (cancelled while waiting, or the server quits) why.
//
// Runs on the message loop's thread, apart from Tell_Client_Not_Served (any thread with a bus connection).
#pragma once

#include <string>

#include "platform/message.h"
#include "server/loop_requests.h"

// 'cncl': takes the signature's learns still waiting in the learn queue out of it, each getting 'boko'
// "Training cancelled", and stops its running learns, each ending at the end of its current pattern with
// the same text and storing nothing; only the request whose "request_token" is the cancel's own, when the
// cancel has one. Replies 'cnok' with "cancelled", how many learns it took out and stopped together.
LoopAnswer Answer_Cancel(const BMessage& request, const std::string& signature);

// 'stat': replies 'stok' with "status", a JSON object: "version", "uptime_seconds", "data_directory",
// "running" (one object per running learn: "signature", "request_token" (null when none), "pass",
// "learned", "patterns", "seconds"), "learn_waiting", "think_waiting" and
// "direct_lines" (open now).
LoopAnswer Answer_Status(const BMessage& request, const std::string& signature);

// Sends 'boko' with `text` to the client of `request` (a request of `kind` that will not be served) and
// logs it; a request without "signature_app" is only logged.
void Tell_Client_Not_Served(const char* kind, const BMessage& request, const std::string& text);
