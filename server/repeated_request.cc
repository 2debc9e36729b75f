#include "server/repeated_request.h"

#include <memory>
#include <new>
#include <string>

#include "protocol/protocol.h"
#include "server/client_messenger.h"
#include "server/control_requests.h"
#include "server/memory_estimate.h"
#include "server/request_context.h"
#include "server/request_ledger.h"
#include "server/request_log.h"
#include "server/request_table.h"
#include "server/work_queue.h"

namespace {

// The request's signature and token; false when it lacks either.
bool Key_Of(const BMessage& request, const char** signature, const char** token) {
  *token = Request_Token(request);
  return *token != nullptr && request.FindString(protocol::kSignatureApp, signature) == B_OK;
}

}  // namespace

bool Answer_Repeated_Request(const BMessage& request, const char* kind) {
  const char* signature = nullptr;
  const char* token = nullptr;
  if (!Key_Of(request, &signature, &token)) return false;
  BMessage reply;
  switch (Recent_Requests().Admit(signature, token, &reply)) {
    case RequestLedger::Seen::kNew:
      // Not a pure lookup: Admit has now recorded the request as running, so the next one with
      // this key counts as a repeat.
      return false;
    case RequestLedger::Seen::kRunning:
      RequestLog(kind, signature).Finish("a repeat of request \"" + Printable(token) +
                                         "\", which is still being served: its reply answers both");
      return true;
    case RequestLedger::Seen::kAnswered: {
      // Built from the repeat's own token and ReceivedOn(), so the kept reply is aimed by this
      // request and not by the first.
      ClientMessenger client(signature, token, request.ReceivedOn());
      const status_t sent = client.Send(&reply);
      RequestLog(kind, signature).Finish("a repeat of request \"" + Printable(token) + "\": its reply sent again" +
                                         Delivery(sent));
      return true;
    }
  }
  return false;
}

void Forget_Request(const BMessage& request) {
  const char* signature = nullptr;
  const char* token = nullptr;
  if (Key_Of(request, &signature, &token)) Recent_Requests().Forget(signature, token);
}

void Admit_Request(const RequestKind& kind, WorkQueue* queue, BMessage* message) {
  if (Answer_Repeated_Request(*message, kind.name)) return;
  const char* signature = nullptr;
  if (message->FindString(protocol::kSignatureApp, &signature) != B_OK) signature = "";
  std::unique_ptr<BMessage> request;
  int64 bytes = 0;
  try {
    bytes = Message_Memory_Estimate(*message);
    // The fields move into the queued request (an acknowledgement is sent already, and the reply
    // obligation stays with `message`), so that a large request is not held twice.
    request = std::make_unique<BMessage>(std::move(*message));
  } catch (const std::bad_alloc&) {
    Log_Line(std::string(kind.name) + " request not served: out of memory");
    Forget_Request(*message);
    return;
  }
  std::string refusal;
  if (!queue->Push(request, signature, bytes, &refusal)) {  // a refused request stays in `request`
    Forget_Request(*request);  // refused before it was served: a retry is served
    Tell_Client_Not_Served(kind.name, *request, refusal);
  }
}
