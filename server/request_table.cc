/*
 * Maps a message code to the way it is served, and runs the work of those served by workers.
 * Find_Request_Kind looks up the row, and Serve_Request builds the RequestContext, calls the row's
 * serve function and turns an exception into an error reply or at least a log line, so that a
 * failing request does not end its thread.
 */
#include "server/request_table.h"

#include <exception>
#include <string>
#include <utility>

#include "protocol/protocol.h"
#include "server/control_requests.h"
#include "server/learn_process.h"
#include "server/network_requests.h"
#include "server/think_process.h"

namespace {

// The learn and think rows carry a Serve_ function and no Answer_ one; the loop's rows are the
// other way round. Serve_Request calls kind.serve without a null test, so it must be given only
// rows that have one.
const RequestKind kRequests[] = {
    {protocol::kLearnRequest, "learn", ServedBy::kLearnWorkers, -1, Serve_Learn, false, nullptr},
    {protocol::kThinkRequest, "think", ServedBy::kThinkWorkers, 1, Serve_Think, false, nullptr},
    {protocol::kCancelRequest, "cancel", ServedBy::kLoop, 0, nullptr, true, Answer_Cancel},
    {protocol::kStatusRequest, "status", ServedBy::kLoop, 0, nullptr, false, Answer_Status},
    {protocol::kListNetworks, "list", ServedBy::kLoop, 0, nullptr, true, Answer_List_Networks},
    {protocol::kExportNetwork, "export", ServedBy::kLoop, 0, nullptr, true, Answer_Export_Network},
    {protocol::kImportNetwork, "import", ServedBy::kLoop, 0, nullptr, true, Answer_Import_Network},
    {protocol::kRemoveNetwork, "remove", ServedBy::kLoop, 0, nullptr, true, Answer_Remove_Network},
};

// The work failed with an exception: the client hears "Internal error", the log says why.
int32 Fail_Internally(RequestContext& context, const std::string& why) {
  context.Client().Send_Error(protocol::kErrInternal);
  context.Log().Finish(std::string("error \"") + protocol::kErrInternal + "\" (" + why + ")");
  return -1;
}

}  // namespace

const RequestKind* Find_Request_Kind(uint32 what) {
  for (const RequestKind& kind : kRequests) {
    // The pointer leads into the static table, so it stays valid and is not the caller's to free.
    if (kind.what == what) return &kind;
  }
  return nullptr;
}

int32 Serve_Request(const RequestKind& kind, std::unique_ptr<BMessage> request) {
  const char* found = nullptr;
  if (request->FindString(protocol::kSignatureApp, &found) != B_OK) {
    RequestLog(kind.name, nullptr).Finish("no reply (no signature_app)");
    // Without a signature there is no client to aim a reply at, so only the log and this status
    // tell of the request.
    return kind.no_signature_status;
  }
  const std::string signature = found;  // kept beyond the request, which the work may free early
  try {
    // Two levels of try: the inner one needs the context alive to send the error, and the outer
    // one catches what is thrown while making the context or while reporting the failure.
    RequestContext context(kind.name, std::move(request), signature.c_str());
    try {
      return kind.serve(context);
    } catch (const std::exception& e) {
      return Fail_Internally(context, e.what());
    } catch (...) {
      return Fail_Internally(context, "an unknown exception");
    }
  } catch (const std::exception& e) {
    // The context is gone or was never made by now, so the failure is only logged, through a new
    // record whose duration starts here.
    RequestLog(kind.name, signature.c_str()).Finish(std::string("failed (") + e.what() + ")");
  } catch (...) {
    RequestLog(kind.name, signature.c_str()).Finish("failed (an unknown exception)");
  }
  return -1;
}
