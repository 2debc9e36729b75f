/*
 * Binds one request to its log record and its client messenger, so that each way of ending it
 * sends first and then finishes the log with the result of that send.
 */
#include "server/requests/request_context.h"

#include <utility>

#include "platform/bus_call.h"
#include "protocol/protocol.h"

// The parameter is empty once moved, so the client's initialiser reads request_, which must stay
// declared before client_.
RequestContext::RequestContext(const char* kind, std::unique_ptr<BMessage> request, const char* signature,
                               ServerParts* parts)
    : request_(std::move(request)),
      signature_(signature),
      log_(kind, signature),
      client_(signature, Request_Token(*request_), request_->ReceivedOn(), parts->ledger),
      parts_(parts) {
  log_.Set_Token(Request_Token(*request_));
  if (std::shared_ptr<BBusCall> call = request_->ReceivedFrom()) client_.Answer_Call(std::move(call), parts);
}

int32 RequestContext::Fail(const std::string& text, const std::string& detail) {
  const status_t sent = client_.Send_Error(text.c_str());
  log_.Finish("error \"" + text + "\"" + detail + Delivery(sent));
  return -1;
}

// With text "A" and reason "b" the client gets "A: b", while the log quotes only the A.
int32 RequestContext::Fail_Because(const std::string& text, const std::string& reason) {
  const status_t sent = client_.Send_Error((text + ": " + reason).c_str());
  log_.Finish("error \"" + text + "\": " + reason + Delivery(sent));
  return -1;
}

status_t RequestContext::Reply(BMessage* reply, const std::string& outcome) {
  const status_t sent = client_.Send(reply);
  log_.Finish(outcome + Delivery(sent));
  return sent;
}
