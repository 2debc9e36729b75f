// Run_Request: what the learn and think workers share around their own work.
//
// It reads the request's "signature_app" (a request without one gets no reply and ends at once with
// `no_signature_status`), opens the request's log record, aims a ClientMessenger at the client with the
// request's token, and calls `serve` with the request, which `serve` may delete as soon as it has read
// what it needs (a learn does, before it trains). An exception thrown by the work (memory running out) is caught here:
// the client gets "Internal error" and the log says why, so nothing leaves the worker thread.
//
// Ownership: takes the heap request copy and hands it to `serve`. Runs on the worker's thread.
#pragma once

#include <memory>
#include <string>

#include "platform/message.h"
#include "server/client_messenger.h"
#include "server/request_log.h"

using ServeFunction = int32 (*)(std::unique_ptr<BMessage> request, const char* signature,
                                ClientMessenger* client, RequestLog* log);

int32 Run_Request(const char* kind, void* request, int32 no_signature_status, ServeFunction serve);

// The log's note on a send: empty when it went out, else what happened to it.
std::string Delivery(status_t sent);
