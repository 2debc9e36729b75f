// The requests the server serves, one row each: what-code, name, who serves it, and the function that does.
//
// MessageReceived (server/cogniflux_app.h) looks a message's what-code up here. A request served by a pool is
// queued for the workers the row names; a worker of that pool (server/worker_pool.h) takes it and calls
// Serve_Request, which makes the request's context and calls the row's `serve`. A request served by the
// loop is answered there and then (Answer_On_Loop, server/loop_requests.h), with the row's `answer`.
//
// The table is constant; any thread may read it.
#pragma once

#include <memory>

#include "platform/message.h"
#include "platform/support_defs.h"
#include "server/loop_requests.h"
#include "server/request_context.h"

enum class ServedBy {
  kLearnWorkers,  // long work: the learn pool
  kThinkWorkers,  // short work that must not wait behind trainings: the think pool
  kLoop,          // answered at once by the message loop, in the reply to the send (server/loop_requests.h)
};

struct RequestKind {
  uint32 what;
  const char* name;  // in the log
  ServedBy served_by;
  // For the pools. What a request without "signature_app" ends with (it gets no reply); and the function
  // that serves the request, every reply and the log record going through the context (0 when served,
  // another status when it failed).
  int32 no_signature_status;
  int32 (*serve)(RequestContext& context);
  // For the loop: whether only the process that owns the signature's bus name may send it, and the
  // function that gives the reply and the log's outcome. REQUIRES of `answer`: `signature` is the request's.
  bool owner_only;
  LoopAnswer (*answer)(const BMessage& request, const std::string& signature);
};

// The row of `what`, or null when the server serves no such request.
const RequestKind* Find_Request_Kind(uint32 what);

// Serves one request on the calling thread: a request without "signature_app" is logged and gets no reply;
// otherwise `kind.serve` runs with the request's context. An exception thrown by the work (memory running
// out) is caught here: the client gets "Internal error" and the log says why, so nothing leaves the worker.
int32 Serve_Request(const RequestKind& kind, std::unique_ptr<BMessage> request);
