/*
 * Picks the route by which a refusal goes back and puts the result of the send on the request's
 * log line. Refuse tries a typed call first, then a waiting send, then the client's messenger, and
 * the first that applies is the only one used. Acknowledge answers the waiting send, so what is
 * said after it takes a later route. Loop_Error and Error_Reply only build replies and send
 * nothing.
 */
#include "server/requests/reply_route.h"

#include "platform/errors.h"
#include "protocol/protocol.h"
#include "server/base/request_log.h"
#include "platform/bus_call.h"
#include "server/requests/client_messenger.h"
#include "server/requests/typed_calls.h"

// The client sees only the text; the detail goes to the log alone.
LoopAnswer Loop_Error(const std::string& text, const std::string& detail) {
  LoopAnswer answer{BMessage(protocol::kErrorReply), "error \"" + text + "\"" + detail};
  answer.reply.AddString(protocol::kCognfluxErr, text.c_str());
  return answer;
}

BMessage Error_Reply(const std::string& text, const char* token) {
  BMessage reply(protocol::kErrorReply);
  reply.AddString(protocol::kCognfluxErr, text.c_str());
  if (token != nullptr) reply.AddString(protocol::kRequestToken, token);
  return reply;
}

// Each note starts with a space because callers append it straight to the outcome; success adds
// nothing.
std::string Delivery(status_t sent) {
  if (sent == B_OK) return "";
  if (sent == B_BAD_TEAM_ID) return " (client not running, nothing sent)";
  if (sent == B_MESSAGE_TOO_LARGE) return " (reply too large, \"Reply too large\" sent instead)";
  return std::string(" (reply not sent: ") + strerror_status(sent) + ")";
}

std::string Reply_Note(status_t sent) {
  return sent == B_OK ? "" : std::string(" (reply not sent: ") + strerror_status(sent) + ")";
}

void Refuse(const char* kind, BMessage& request, const char* signature, const std::string& text,
            const std::string& detail, bool sender_only, RequestLedger* ledger) {
  RequestLog log(kind, signature);
  const char* token = Request_Token(request);
  log.Set_Token(token);
  if (const std::shared_ptr<BBusCall> call = request.ReceivedFrom()) {
    // The caller of a typed call waits for its answer, whatever the refusal is about.
    BMessage reply = Error_Reply(text, token);
    // The send runs while the log text is being built, so the line can say how it went.
    log.Finish("error \"" + text + "\"" + detail + Delivery(Answer_Typed_Call(*call, reply, nullptr)));
  } else if (request.IsSourceWaiting()) {
    BMessage reply = Error_Reply(text, token);
    log.Finish("error \"" + text + "\"" + detail + Reply_Note(request.SendReply(&reply)));
  } else if (sender_only) {
    // Reached only when no call or waiting send could carry the refusal, so it is logged and not
    // sent to the client.
    log.Finish("no reply (" + text + detail + ", sent without waiting)");
  } else if (signature == nullptr) {
    log.Finish("no reply (no signature_app; " + text + ")");
  } else {
    ClientMessenger client(signature, token, request.ReceivedOn(), ledger);
    log.Finish("error \"" + text + "\"" + detail + Delivery(client.Send_Error(text.c_str())));
  }
}

void Tell_Client_Not_Served(const char* kind, BMessage& request, const std::string& text, RequestLedger* ledger) {
  const char* signature = nullptr;
  // A failed lookup becomes null, which is how Refuse recognises a request with no client to
  // address.
  if (request.FindString(protocol::kSignatureApp, &signature) != B_OK) signature = nullptr;
  Refuse(kind, request, signature, text, "", false, ledger);
}

void Acknowledge(BMessage* message) {
  if (!message->IsSourceWaiting()) return;
  BMessage acknowledgement(protocol::kAcknowledgement);
  acknowledgement.AddString(protocol::kGetIt, protocol::kInLoop);
  if (const char* token = Request_Token(*message)) acknowledgement.AddString(protocol::kRequestToken, token);
  // No time limit is set, so the calling thread may wait here for the delivery.
  message->SendReply(&acknowledgement, nullptr, B_INFINITE_TIMEOUT);
}
