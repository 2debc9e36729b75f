#include "server/requests/admission.h"

#include <cstdint>
#include <new>
#include <utility>

#include "platform/errors.h"
#include "platform/list.h"
#include "platform/roster.h"
#include "platform/wire_format.h"
#include "protocol/protocol.h"
#include "server/base/memory_estimate.h"
#include "server/base/request_log.h"
#include "server/requests/client_messenger.h"
#include "server/requests/repeated_request.h"
#include "server/requests/request_context.h"
#include "server/work/work_queue.h"

namespace {

std::string Sent_By(const BMessage& request) {
  return " (sent by process " + std::to_string(request.SourceTeam()) + ")";
}

}  // namespace

bool Sender_Owns_Signature(const BMessage& request, const std::string& signature) {
  const team_id sender = request.SourceTeam();
  if (sender < 0) return false;
  BList teams(20);
  if (be_roster->GetAppList(signature.c_str(), &teams) != B_OK || teams.CountItems() == 0) return false;
  // The first team is the primary owner of the name.
  return team_id(reinterpret_cast<intptr_t>(teams.ItemAt(0))) == sender;
}

Admission::Admission(ServerParts* parts, bool owner_only) : parts_(parts), owner_only_(owner_only) {}

bool Admission::Owner_Only(const RequestKind& kind) const {
  return kind.owner_only && (kind.served_by == ServedBy::kLoop || owner_only_);
}

WorkQueue* Admission::Queue_Of(const RequestKind& kind) const {
  return kind.served_by == ServedBy::kLearnWorkers ? parts_->learn_queue : parts_->think_queue;
}

bool Admission::Admit_From_Bus(BMessage* message) {
  const RequestKind* kind = Find_Request_Kind(message->what);
  if (kind == nullptr) {
    Acknowledge(message);
    return false;
  }
  const char* signature = nullptr;
  if (message->FindString(protocol::kSignatureApp, &signature) != B_OK) signature = nullptr;
  if (kind->served_by == ServedBy::kLoop) {
    Answer_Now(*kind, message, signature);
  } else {
    Queue(*kind, message, signature);
  }
  return true;
}

void Admission::Answer_Now(const RequestKind& kind, BMessage* request, const char* signature) {
  if (!request->IsSourceWaiting()) {
    RequestLog(kind.name, signature).Finish("no reply (sent without waiting for one, and answered only in the reply)");
    return;
  }
  if (signature == nullptr) return Refuse(kind.name, *request, nullptr, protocol::kErrLoopSignature);
  if (Owner_Only(kind) && !Sender_Owns_Signature(*request, signature)) {
    return Refuse(kind.name, *request, signature, protocol::kErrNotOwner, Sent_By(*request), /*sender_only=*/true);
  }
  RequestLog log(kind.name, signature);
  LoopAnswer answer = kind.answer(*request, signature, *parts_);
  const char* token = Request_Token(*request);
  if (token != nullptr) answer.reply.AddString(protocol::kRequestToken, token);
  status_t sent = request->SendReply(&answer.reply);
  if (sent == B_MESSAGE_TOO_LARGE) {
    // An export of a network too large for one bus message: the sender still gets an answer.
    answer = Loop_Error(protocol::kErrReplyTooLarge, " (" + answer.outcome + ")");
    if (token != nullptr) answer.reply.AddString(protocol::kRequestToken, token);
    sent = request->SendReply(&answer.reply);
  }
  log.Finish(answer.outcome + Reply_Note(sent));
}

void Admission::Queue(const RequestKind& kind, BMessage* message, const char* signature) {
  // A request without a signature is not served anyway: its worker logs it.
  if (signature != nullptr && Owner_Only(kind) && !Sender_Owns_Signature(*message, signature)) {
    return Refuse(kind.name, *message, signature, protocol::kErrNotOwner, Sent_By(*message), /*sender_only=*/true);
  }
  Acknowledge(message);
  if (Answer_Repeated_Request(parts_->ledger, *message, kind.name)) return;
  std::unique_ptr<BMessage> request;
  int64 bytes = 0;
  try {
    bytes = Message_Memory_Estimate(*message);
    // The fields move into the queued request (the acknowledgement is sent already, and the reply
    // obligation stays with `message`), so that a large request is not held twice.
    request = std::make_unique<BMessage>(std::move(*message));
  } catch (const std::bad_alloc&) {
    Log_Line(std::string(kind.name) + " request not served: out of memory");
    Forget_Request(parts_->ledger, *message);
    return;
  }
  // Requests without a signature share one line of the queue; their workers log them and send nothing.
  std::string refusal;
  if (!Queue_Of(kind)->Push(request, signature != nullptr ? signature : "", bytes, &refusal)) {
    Forget_Request(parts_->ledger, *request);  // refused before it was served: a retry is served
    Refuse(kind.name, *request, signature, refusal, "", false, parts_->ledger);
  }
}

void Admission::Admit_From_Line(BMessage message, const std::string& line_signature) {
  const RequestKind* kind = Find_Request_Kind(message.what);
  const bool think = kind != nullptr && kind->served_by == ServedBy::kThinkWorkers;
  const char* signature = nullptr;
  const char* refusal = nullptr;
  if (!think) {
    refusal = protocol::kErrLineThinksOnly;
  } else if (message.FindString(protocol::kSignatureApp, &signature) != B_OK || line_signature != signature) {
    refusal = protocol::kErrLineSignature;
  }
  if (refusal != nullptr) {
    const std::string text = std::string(protocol::kErrBadRequest) + ": " + refusal;
    return Refuse(think ? kind->name : "line", message, line_signature.c_str(), text,
                  " (what-code " + type_code_text(message.what) + ")", false, parts_->ledger);
  }
  // The line's process owned the name when the line opened (BDirectLine::TieToOwner); once the name has
  // changed owner, the line no longer speaks for the signature, whatever --owner-only says.
  if (const std::shared_ptr<BDirectLine> line = message.ReceivedOn(); line != nullptr && line->OwnerChanged()) {
    Refuse(kind->name, message, line_signature.c_str(), protocol::kErrNotOwner,
           " (sent by process " + std::to_string(line->PeerTeam()) + " on a line opened before the name changed owner)",
           false, parts_->ledger);
    line->Shutdown("a think came after the bus name of its signature changed owner");
    return;
  }
  if (stopped_.load()) {
    return Refuse(kind->name, message, line_signature.c_str(), protocol::kErrServerQuitting, "", false, parts_->ledger);
  }
  if (Answer_Repeated_Request(parts_->ledger, message, kind->name)) return;
  Serve_Request(*kind, std::make_unique<BMessage>(std::move(message)), *parts_);
}

void Admission::Admit_Line_Request(const BMessage& request, BMessage* answer, int* fd, const OpenLine& open) {
  const char* signature = nullptr;
  const bool has_signature = request.FindString(protocol::kSignatureApp, &signature) == B_OK;
  RequestLog log("line", has_signature ? signature : nullptr);
  const char* token = Request_Token(request);
  // The answer goes back through the platform's reply to the request, so a refusal is built here.
  const auto refuse = [&](const std::string& text, const std::string& detail) {
    *answer = Error_Reply(text, token);
    log.Finish("error \"" + text + "\"" + detail);
  };
  if (!has_signature) return refuse(protocol::kErrLoopSignature, "");
  if (!Sender_Owns_Signature(request, signature)) return refuse(protocol::kErrNotOwner, Sent_By(request));
  if (stopped_.load()) return refuse(protocol::kErrServerQuitting, "");
  const LineOpening opened = open(signature, request.SourceTeam(), fd);
  if (!opened.refusal.empty()) return refuse(opened.refusal, opened.outcome);
  answer->what = protocol::kLineReply;
  if (token != nullptr) answer->AddString(protocol::kRequestToken, token);
  log.Finish(opened.outcome);
}
