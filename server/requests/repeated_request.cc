#include "server/requests/repeated_request.h"

#include "protocol/protocol.h"
#include "server/base/request_log.h"
#include "server/requests/client_messenger.h"
#include "server/requests/request_context.h"
#include "server/requests/request_ledger.h"

namespace {

// The request's signature and token; false when it lacks either.
bool Key_Of(const BMessage& request, const char** signature, const char** token) {
  *token = Request_Token(request);
  return *token != nullptr && request.FindString(protocol::kSignatureApp, signature) == B_OK;
}

}  // namespace

bool Answer_Repeated_Request(RequestLedger* ledger, const BMessage& request, const char* kind) {
  const char* signature = nullptr;
  const char* token = nullptr;
  if (!Key_Of(request, &signature, &token)) return false;
  BMessage reply;
  switch (ledger->Admit(signature, token, &reply)) {
    case RequestLedger::Seen::kNew:
      return false;
    case RequestLedger::Seen::kRunning:
      RequestLog(kind, signature).Finish("a repeat of request \"" + Printable(token) +
                                         "\", which is still being served: its reply answers both");
      return true;
    case RequestLedger::Seen::kAnswered: {
      ClientMessenger client(signature, token, request.ReceivedOn(), ledger);
      const status_t sent = client.Send(&reply);
      RequestLog(kind, signature).Finish("a repeat of request \"" + Printable(token) + "\": its reply sent again" +
                                         Delivery(sent));
      return true;
    }
  }
  return false;
}

void Forget_Request(RequestLedger* ledger, const BMessage& request) {
  const char* signature = nullptr;
  const char* token = nullptr;
  if (Key_Of(request, &signature, &token)) ledger->Forget(signature, token);
}
