#include "server/requests/client_messenger.h"

#include <string>
#include <utility>

#include "protocol/protocol.h"
#include "server/requests/request_ledger.h"
#include "server/requests/typed_calls.h"

const char* Request_Token(const BMessage& request) {
  const char* token = nullptr;
  if (request.FindString(protocol::kRequestToken, &token) != B_OK) return nullptr;
  return token;
}

ClientMessenger::ClientMessenger(const char* signature, const char* request_token, std::shared_ptr<BDirectLine> line,
                                 RequestLedger* ledger)
    : signature_(signature), line_(std::move(line)), ledger_(ledger) {
  if (request_token != nullptr) token_ = request_token;
  if (line_ != nullptr) return;
  status_t result = B_OK;
  BMessenger primary = BMessenger::ForPrimaryOwner(signature, &result);
  if (result == B_OK) messenger_ = primary;
}

void ClientMessenger::Answer_Call(std::shared_ptr<BBusCall> call, ServerParts* parts) {
  call_ = std::move(call);
  parts_ = parts;
  if (call_ != nullptr) Typed_Call_Started(*call_);
}

bool ClientMessenger::Prepare(BMessage* message) {
  if (token_) {
    message->RemoveName(protocol::kRequestToken);
    message->AddString(protocol::kRequestToken, token_->c_str());
  }
  return line_ != nullptr || call_ != nullptr || (messenger_ && messenger_->IsValidSinceRecorded());
}

status_t ClientMessenger::Send_Now(BMessage* message) {
  if (!Prepare(message)) return B_BAD_TEAM_ID;
  if (call_ != nullptr) return Answer_Typed_Call(*call_, *message, parts_);
  if (line_ != nullptr) {
    const status_t sent = line_->Send(*message, kLineSendTimeout);
    // A client that reads none of its replies gets no more: its reader is not held by it any longer, and
    // the reader's log tells why the line ended.
    if (sent == B_TIMED_OUT) {
      const std::string why =
          "its client did not read its replies for " + std::to_string(kLineSendTimeout / 1'000'000) + " s";
      line_->Shutdown(why.c_str());
    }
    return sent == B_CANCELED ? B_BAD_TEAM_ID : sent;
  }
  return messenger_->SendMessage(message, static_cast<BHandler*>(nullptr), B_INFINITE_TIMEOUT);
}

status_t ClientMessenger::Send_Tracked(BMessage* message, BDelivery* delivery) {
  if (call_ != nullptr) {  // a typed call hears only the end; a Learn's job takes the progress
    Report_Typed_Progress(*call_, *message);
    return B_OK;
  }
  if (line_ != nullptr) return Send_Now(message);
  if (delivery->Poll() == BDelivery::State::kPending) return B_BUSY;
  if (!Prepare(message)) return B_BAD_TEAM_ID;
  return messenger_->SendTracked(message, delivery);
}

// The reply is kept before it is sent: a client may send its next request, a retry too, the moment the reply
// arrives.
status_t ClientMessenger::Send(BMessage* message) {
  if (token_ && ledger_ != nullptr) ledger_->Answered(signature_, *token_, *message);
  const status_t result = Send_Now(message);
  if (result != B_MESSAGE_TOO_LARGE) return result;
  Send_Error(protocol::kErrReplyTooLarge);  // a reply too large to send was too large to keep, too
  return B_MESSAGE_TOO_LARGE;
}

status_t ClientMessenger::Send_Error(const char* text) {
  BMessage error(protocol::kErrorReply);
  error.AddString(protocol::kCognfluxErr, text);
  if (token_ && ledger_ != nullptr) ledger_->Answered(signature_, *token_, error);
  return Send_Now(&error);
}
