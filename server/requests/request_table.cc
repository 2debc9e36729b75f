/*
 * Maps a request's what-code to its constant row and runs the requests that worker threads serve.
 * Find_Request_Kind scans the table; the row it returns later comes back as the first argument of
 * Serve_Request, which takes ownership of the message, builds a RequestContext around it and calls
 * the row's serve function. Two nested layers of exception handling separate failures the client
 * can still be told about from those that only the log records.
 */
#include "server/requests/request_table.h"

#include <exception>
#include <string>
#include <utility>

#include "protocol/protocol.h"
#include "server/requests/control_requests.h"
#include "server/requests/evaluate_process.h"
#include "server/requests/learn_process.h"
#include "server/requests/network_requests.h"
#include "server/requests/think_process.h"
#include "server/requests/verify_process.h"

namespace {

// A pool's row fills `serve` and leaves `answer` null, a loop's row does the reverse, so a caller
// must look at served_by before it calls through either pointer. Without a signature a learn or
// verify ends with -1, a think or evaluate with 1.
constexpr RequestKind kRequests[] = {
    {protocol::kLearnRequest, "learn", ServedBy::kLearnWorkers, true, -1, Serve_Learn, nullptr},
    {protocol::kVerifyRequest, "verify", ServedBy::kLearnWorkers, true, -1, Serve_Verify, nullptr},
    {protocol::kThinkRequest, "think", ServedBy::kThinkWorkers, true, 1, Serve_Think, nullptr},
    {protocol::kEvaluateRequest, "evaluate", ServedBy::kThinkWorkers, true, 1, Serve_Evaluate, nullptr},
    {protocol::kCancelRequest, "cancel", ServedBy::kLoop, true, 0, nullptr, Answer_Cancel},
    {protocol::kStatusRequest, "status", ServedBy::kLoop, false, 0, nullptr, Answer_Status},
    {protocol::kListNetworks, "list", ServedBy::kLoop, true, 0, nullptr, Answer_List_Networks},
    {protocol::kExportNetwork, "export", ServedBy::kLoop, true, 0, nullptr, Answer_Export_Network},
    {protocol::kImportNetwork, "import", ServedBy::kLoop, true, 0, nullptr, Answer_Import_Network},
    {protocol::kRemoveNetwork, "remove", ServedBy::kLoop, true, 0, nullptr, Answer_Remove_Network},
    {protocol::kNameNetwork, "name", ServedBy::kLoop, true, 0, nullptr, Answer_Name_Network},
    {protocol::kUnnameNetwork, "unname", ServedBy::kLoop, true, 0, nullptr, Answer_Unname_Network},
    {protocol::kPinNetwork, "pin", ServedBy::kLoop, true, 0, nullptr, Answer_Pin_Network},
    {protocol::kKeepNetworks, "keep", ServedBy::kLoop, true, 0, nullptr, Answer_Keep_Networks},
    {protocol::kListSignatures, "signatures", ServedBy::kLoop, false, 0, nullptr, Answer_List_Signatures},
};

// The learn pool serves the learn's and the verify's rows; the think pool the think's and the evaluate's.
constexpr bool Rows_Of_The_Pools() {
  int learns = 0;
  int thinks = 0;
  for (const RequestKind& kind : kRequests) {
    learns += kind.served_by == ServedBy::kLearnWorkers ? 1 : 0;
    thinks += kind.served_by == ServedBy::kThinkWorkers ? 1 : 0;
  }
  // Evaluated at compile time: a third row for either pool, or a row moved from one pool to the
  // other, stops the build at the assertion below.
  return learns == 2 && thinks == 2;
}
static_assert(Rows_Of_The_Pools(),
              "the learn pool serves the learn's and the verify's rows, the think pool the think's and the evaluate's");

// The work failed with an exception: the client hears "Internal error", the log says why. Memory may still be
// short, so nothing thrown here leaves the worker either.
int32 Fail_Internally(RequestContext& context, const char* why) {
  try {
    // The reply goes out before the log text is built, so running out of memory while joining the
    // strings cannot cost the client its answer.
    context.Client().Send_Error(protocol::kErrInternal);
    context.Log().Finish(std::string("error \"") + protocol::kErrInternal + "\" (" + why + ")");
  } catch (...) {
  }
  return -1;
}

// The request failed before its context was made: only the log can say so.
void Log_Failure(const char* kind, const std::string& signature, const char* why) {
  try {
    RequestLog(kind, signature.c_str()).Finish(std::string("failed (") + why + ")");
  } catch (...) {
  }
}

}  // namespace

const RequestKind* Find_Request_Kind(uint32 what) {
  for (const RequestKind& kind : kRequests) {
    // The first match wins, so a what-code must stand in one row only.
    if (kind.what == what) return &kind;
  }
  return nullptr;
}

int32 Serve_Request(const RequestKind& kind, std::unique_ptr<BMessage> request, ServerParts& parts) {
  std::string signature;  // kept beyond the request, which the work may free early
  try {
    const char* found = nullptr;
    if (request->FindString(protocol::kSignatureApp, &found) != B_OK) {
      RequestLog(kind.name, nullptr).Finish("no reply (no signature_app)");
      return kind.no_signature_status;
    }
    // Copied before the next line moves the message away, since `found` points to text held by
    // that message.
    signature = found;
    RequestContext context(kind.name, std::move(request), signature.c_str(), &parts);
    // From here the context exists, so a failure can still be answered to the client. A throw
    // while the signature is copied or the context is built goes to the outer handlers, which can
    // only log it.
    try {
      return kind.serve(context);
    } catch (const std::exception& e) {
      return Fail_Internally(context, e.what());
    } catch (...) {
      return Fail_Internally(context, "an unknown exception");
    }
  } catch (const std::exception& e) {
    Log_Failure(kind.name, signature, e.what());
  } catch (...) {
    Log_Failure(kind.name, signature, "an unknown exception");
  }
  return -1;
}
