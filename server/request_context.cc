/*
 * Ties the sending of a request's reply to its log record: Fail and Reply both send first and then
 * finish the log, because the line includes what Delivery says of the send.
 */
#include "server/request_context.h"

#include <utility>

#include "platform/errors.h"
#include "protocol/protocol.h"

std::string Delivery(status_t sent) {
  if (sent == B_OK) return "";
  if (sent == B_BAD_TEAM_ID) return " (client not running, nothing sent)";
  if (sent == B_MESSAGE_TOO_LARGE) return " (reply too large, \"Reply too large\" sent instead)";
  return std::string(" (reply not sent: ") + strerror_status(sent) + ")";
}

// Members are initialised in the order the class declares them, and request_ must come before
// client_, which reads the token and ReceivedOn() through it. The logged duration starts when log_
// is built here.
RequestContext::RequestContext(const char* kind, std::unique_ptr<BMessage> request, const char* signature)
    : request_(std::move(request)),
      signature_(signature),
      log_(kind, signature),
      client_(signature, Request_Token(*request_), request_->ReceivedOn()) {}

int32 RequestContext::Fail(const std::string& text, const std::string& detail) {
  const status_t sent = client_.Send_Error(text.c_str());
  log_.Finish("error \"" + text + "\"" + detail + Delivery(sent));
  return -1;
}

status_t RequestContext::Reply(BMessage* reply, const std::string& outcome) {
  const status_t sent = client_.Send(reply);
  log_.Finish(outcome + Delivery(sent));
  return sent;
}
