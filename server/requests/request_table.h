// The request table: every request the server serves, one row each, with how it is served and the function
// that serves it. A reader goes from a what-code to its row, and from the row straight to its handler.
//
// Admission (server/requests/admission.h) looks a request's what-code up here once and carries the row along
// with the request:
//   - ServedBy::kLoop: the row's `answer` gives the reply at once, on the thread that admitted the request, in
//     the reply to its synchronous send;
//   - ServedBy::kLearnWorkers, ServedBy::kThinkWorkers: queued for that pool (server/work/worker_pool.h) with
//     its row as the queue's tag, and the worker calls Serve_Request with that row; a direct line's thinks are
//     served the same way on the line's own thread. Serve_Request makes the request's context and calls the
//     row's `serve`.
// The learn pool serves the learn's and the verify's rows (a verify trains); the think pool the think's and the
// evaluate's. A direct line carries the think's row only.
//
// The table is constant; any thread may read it.
#pragma once

#include <memory>
#include <string>

#include "platform/message.h"
#include "platform/support_defs.h"
#include "server/requests/reply_route.h"
#include "server/requests/request_context.h"
#include "server/requests/server_parts.h"

enum class ServedBy {
  kLearnWorkers,  // long work: the learn pool
  kThinkWorkers,  // short work that must not wait behind trainings (thinks, evaluations): the think pool
  kLoop,          // answered at once, in the reply to the send
};

struct RequestKind {
  uint32 what;
  const char* name;  // in the log
  ServedBy served_by;
  // Whether only the process that owns the signature's bus name may send it: always for a row of the loop
  // that says so; for the pools' rows, with --owner-only.
  bool owner_only;
  // For the pools. What a request without "signature_app" ends with (it gets no reply); and the function
  // that serves the request, every reply and the log record going through the context (0 when served,
  // another status when it failed).
  int32 no_signature_status;
  int32 (*serve)(RequestContext& context);
  // For the loop: the function that gives the reply and the log's outcome. REQUIRES of `answer`: `signature`
  // is the request's.
  LoopAnswer (*answer)(const BMessage& request, const std::string& signature, ServerParts& parts);
};

// The row of `what`, or null when the server serves no such request.
const RequestKind* Find_Request_Kind(uint32 what);

// Serves one request of a pool's row on the calling thread: a request without "signature_app" is logged and
// gets no reply; otherwise `kind.serve` runs with the request's context, which hands it `parts`. An exception
// thrown by the work (memory running out) is caught here: the client gets "Internal error" and the log says
// why, so nothing leaves the worker.
int32 Serve_Request(const RequestKind& kind, std::unique_ptr<BMessage> request, ServerParts& parts);
