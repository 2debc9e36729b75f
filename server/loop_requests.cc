/*
 * Serves a request in one pass: the checks choose between an error and the kind's own function,
 * and both give a LoopAnswer, so the token, the sending and the log line are written once for all
 * outcomes. The reply goes to the sender and the outcome to the log. A reply that proves too large
 * is swapped for an error and sent again.
 */
#include "server/loop_requests.h"

#include <cstdint>

#include "platform/errors.h"
#include "platform/list.h"
#include "platform/roster.h"
#include "protocol/protocol.h"
#include "server/client_messenger.h"
#include "server/request_log.h"
#include "server/request_table.h"

// The detail reaches the log alone: with text T and detail " (sent by process 42)" the log reads
// error "T" (sent by process 42), while the sender gets just T.
LoopAnswer Loop_Error(const std::string& text, const std::string& detail) {
  LoopAnswer answer{BMessage(protocol::kErrorReply), "error \"" + text + "\"" + detail};
  answer.reply.AddString(protocol::kCognfluxErr, text.c_str());
  return answer;
}

bool Sender_Owns_Signature(const BMessage& request, const std::string& signature) {
  const team_id sender = request.SourceTeam();
  if (sender < 0) return false;
  BList teams(20);
  if (be_roster->GetAppList(signature.c_str(), &teams) != B_OK || teams.CountItems() == 0) return false;
  // The first team is the primary owner of the name.
  return team_id(reinterpret_cast<intptr_t>(teams.ItemAt(0))) == sender;
}

void Answer_On_Loop(const RequestKind& kind, BMessage* request) {
  const char* found = nullptr;
  const bool has_signature = request->FindString(protocol::kSignatureApp, &found) == B_OK;
  RequestLog log(kind.name, has_signature ? found : nullptr);
  if (!request->IsSourceWaiting()) {
    log.Finish("no reply (sent without waiting for one, and answered only in the reply)");
    return;
  }
  LoopAnswer answer;
  // Tested first because found is still null without a signature, and both later branches use it.
  if (!has_signature) {
    answer = Loop_Error(protocol::kErrLoopSignature);
  } else if (kind.owner_only && !Sender_Owns_Signature(*request, found)) {
    answer = Loop_Error(protocol::kErrNotOwner, " (sent by process " + std::to_string(request->SourceTeam()) + ")");
  } else {
    answer = kind.answer(*request, found);
  }
  const char* token = Request_Token(*request);
  if (token != nullptr) answer.reply.AddString(protocol::kRequestToken, token);
  status_t sent = request->SendReply(&answer.reply);
  if (sent == B_MESSAGE_TOO_LARGE) {
    // An export of a network too large for one bus message: the sender still gets an answer.
    answer = Loop_Error(protocol::kErrReplyTooLarge, " (" + answer.outcome + ")");
    // The error is a new message without the token put in the first reply, so it is added again.
    if (token != nullptr) answer.reply.AddString(protocol::kRequestToken, token);
    sent = request->SendReply(&answer.reply);
  }
  log.Finish(answer.outcome + (sent == B_OK ? "" : std::string(" (reply not sent: ") + strerror_status(sent) + ")"));
}
