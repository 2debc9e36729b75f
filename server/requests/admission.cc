#include "server/requests/admission.h"

#include <unistd.h>

#include <cstdint>
#include <new>
#include <utility>

#include "platform/errors.h"
#include "platform/list.h"
#include "platform/roster.h"
#include "platform/wire_format.h"
#include "protocol/cogniflux1_interface.h"
#include "protocol/learn_request.h"
#include "protocol/network_requests.h"
#include "protocol/protocol.h"
#include "server/base/memory_estimate.h"
#include "server/base/request_log.h"
#include "server/base/server_limits.h"
#include "server/requests/client_messenger.h"
#include "server/requests/learn_jobs.h"
#include "server/requests/repeated_request.h"
#include "server/requests/request_context.h"
#include "server/requests/typed_calls.h"
#include "server/work/work_queue.h"

namespace {

std::string Sent_By(const BMessage& request) {
  return " (sent by process " + std::to_string(request.SourceTeam()) + ")";
}

// The bytes of item 0 of the 'CSTR' field `name`, without its NUL; -1 when there is no such item.
int64 String_Bytes(const BMessage& message, const char* name) {
  const void* data = nullptr;
  ssize_t size = 0;
  if (message.FindData(name, B_STRING_TYPE, 0, &data, &size) != B_OK || size < 1) return -1;
  return int64(size) - 1;
}

bool Signature_Too_Long(const BMessage& request) {
  return String_Bytes(request, protocol::kSignatureApp) > protocol::kMaxSignatureBytes;
}
bool Token_Too_Long(const BMessage& request) {
  return String_Bytes(request, protocol::kRequestToken) > protocol::kMaxTokenBytes;
}

// The check of the fields the server keeps beyond a request: "" when they are within their bounds, else the
// refusal's text.
std::string Kept_Fields_Refusal(const BMessage& request) {
  if (Signature_Too_Long(request)) return protocol::Too_Long_Text(protocol::kSignatureApp, protocol::kMaxSignatureBytes);
  if (Token_Too_Long(request)) return protocol::Too_Long_Text(protocol::kRequestToken, protocol::kMaxTokenBytes);
  return "";
}

// The request's signature when it has one the server may keep and answer, else null.
const char* Keepable_Signature(const BMessage& request) {
  const char* signature = nullptr;
  if (request.FindString(protocol::kSignatureApp, &signature) != B_OK || Signature_Too_Long(request)) return nullptr;
  return signature;
}

// The process of a typed call's caller, or the status of the failure to tell it.
team_id Caller_Team(const BBusCall& call) {
  bus_caller_info caller;
  const status_t known = call.GetCallerInfo(&caller);
  return known == B_OK ? team_id(caller.pid) : known;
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

std::string Sandbox_Signature(const std::string& app_id) { return "application/x-vnd." + app_id; }

std::string Caller_Refusal(const BBusCall& call, const std::string& signature) {
  bus_caller_info caller;
  std::string why;
  const status_t known = call.GetCallerInfo(&caller, &why);
  if (known != B_OK) {
    return std::string("Refused: the caller cannot be recognised (") + (why.empty() ? strerror_status(known) : why) +
           ")";
  }
  if (caller.uid != geteuid()) {
    return "Refused: the caller runs as user " + std::to_string(caller.uid) + ", the server as user " +
           std::to_string(geteuid());
  }
  if (!caller.sandbox_app_id.empty() && signature != Sandbox_Signature(caller.sandbox_app_id)) {
    return "Refused: a caller in the sandbox of " + caller.sandbox_app_id + " may name only " +
           Sandbox_Signature(caller.sandbox_app_id);
  }
  return "";
}

Admission::Admission(ServerParts* parts, bool owner_only) : parts_(parts), owner_only_(owner_only) {}

bool Admission::Owner_Only(const RequestKind& kind, const BMessage& request) const {
  // A typed caller is recognised by its credentials: only --owner-only also asks for the name.
  if (request.ReceivedFrom() != nullptr) return owner_only_;
  return kind.owner_only && (kind.served_by == ServedBy::kLoop || owner_only_);
}

status_t Admission::Send_Answer(BMessage* request, BMessage* reply) {
  if (const std::shared_ptr<BBusCall> call = request->ReceivedFrom()) {
    const status_t sent = Answer_Typed_Call(*call, *reply, parts_);
    // A typed answer the bus would refuse is TooLarge.
    return sent == B_BAD_VALUE || sent == B_MESSAGE_TOO_LARGE ? B_MESSAGE_TOO_LARGE : sent;
  }
  return request->SendReply(reply);
}

WorkQueue* Admission::Queue_Of(const RequestKind& kind) const {
  return kind.served_by == ServedBy::kLearnWorkers ? parts_->learn_queue : parts_->think_queue;
}

bool Admission::Refuse_Unkeepable(const char* kind, BMessage* request) {
  const std::string text = Kept_Fields_Refusal(*request);
  if (text.empty()) return false;
  // The refusal does not carry a token too long to keep, and the request no longer holds it.
  if (Token_Too_Long(*request)) request->RemoveName(protocol::kRequestToken);
  const char* signature = nullptr;
  if (request->FindString(protocol::kSignatureApp, &signature) != B_OK) signature = nullptr;
  // A signature too long for a bus name has no client to send to: only a waiting sender is answered.
  Refuse(kind, *request, signature, text, "", /*sender_only=*/Signature_Too_Long(*request));
  return true;
}

void Admission::Fail_Out_Of_Memory(const char* kind, BMessage& request, bool admitted) {
  if (admitted) Forget_Request(parts_->ledger, request);
  try {
    if (Token_Too_Long(request)) request.RemoveName(protocol::kRequestToken);
    Refuse(kind, request, Keepable_Signature(request), protocol::kErrInternal, " (out of memory while admitting it)",
           /*sender_only=*/Keepable_Signature(request) == nullptr);
  } catch (...) {
    // Not even the refusal could be made: the request ends unanswered, the server goes on.
  }
}

bool Admission::Admit_From_Bus(BMessage* message) {
  const RequestKind* kind = Find_Request_Kind(message->what);
  if (kind == nullptr) {
    Acknowledge(message);
    return false;
  }
  try {
    const char* signature = nullptr;
    if (message->FindString(protocol::kSignatureApp, &signature) != B_OK) signature = nullptr;
    if (kind->served_by == ServedBy::kLoop) {
      Answer_Now(*kind, message, signature);
    } else {
      Queue(*kind, message, signature);
    }
  } catch (const std::bad_alloc&) {
    Fail_Out_Of_Memory(kind->name, *message, /*admitted=*/false);
  }
  return true;
}

void Admission::Answer_Now(const RequestKind& kind, BMessage* request, const char* signature) {
  if (!request->IsSourceWaiting() && request->ReceivedFrom() == nullptr) {
    RequestLog(kind.name, signature).Finish("no reply (sent without waiting for one, and answered only in the reply)");
    return;
  }
  if (signature == nullptr) return Refuse(kind.name, *request, nullptr, protocol::kErrLoopSignature);
  if (Refuse_Unkeepable(kind.name, request)) return;
  if (Owner_Only(kind, *request) && !Sender_Owns_Signature(*request, signature)) {
    return Refuse(kind.name, *request, signature, protocol::kErrNotOwner, Sent_By(*request), /*sender_only=*/true);
  }
  RequestLog log(kind.name, signature);
  LoopAnswer answer = kind.answer(*request, signature, *parts_);
  const char* token = Request_Token(*request);
  if (token != nullptr) answer.reply.AddString(protocol::kRequestToken, token);
  const uint32 answered = answer.reply.what;
  status_t sent = Send_Answer(request, &answer.reply);
  if (sent == B_MESSAGE_TOO_LARGE) {
    // An export of a network too large for one bus message: the sender still gets an answer.
    answer = Loop_Error(protocol::kErrReplyTooLarge, " (" + answer.outcome + ")");
    if (token != nullptr) answer.reply.AddString(protocol::kRequestToken, token);
    sent = Send_Answer(request, &answer.reply);
  }
  log.Finish(answer.outcome + Reply_Note(sent));
  if (answered == protocol::kImportReply) Announce_Network_Stored(*parts_, signature);
  if (answered == protocol::kRemoveReply && answer.removed) Announce_Network_Removed(*parts_, signature, *answer.removed);
}

void Admission::Queue(const RequestKind& kind, BMessage* message, const char* signature) {
  if (Refuse_Unkeepable(kind.name, message)) return;
  // A request without a signature is not served anyway: its worker logs it.
  if (signature != nullptr && Owner_Only(kind, *message) && !Sender_Owns_Signature(*message, signature)) {
    return Refuse(kind.name, *message, signature, protocol::kErrNotOwner, Sent_By(*message), /*sender_only=*/true);
  }
  // A typed Learn that passed the checks of its caller gets its job now; a later refusal ends the job.
  if (const std::shared_ptr<BBusCall> call = message->ReceivedFrom(); call != nullptr && call->Member() == "Learn") {
    if (!Start_Learn_Job(call, message)) return;
  }
  if (Answer_Repeated_Request(parts_->ledger, message, kind.name)) return;
  // From here the request is admitted in the ledger (when it has a token): a failure forgets it again.
  std::unique_ptr<BMessage> request;
  try {
    Acknowledge(message);
    const int64 bytes = Message_Memory_Estimate(*message);
    // The fields move into the queued request (the acknowledgement is sent already, and the reply
    // obligation stays with `message`), so that a large request is not held twice.
    request = std::make_unique<BMessage>(std::move(*message));
    // Requests without a signature share one line of the queue; their workers log them and send nothing.
    std::string refusal;
    if (!Queue_Of(kind)->Push(request, signature != nullptr ? signature : "", bytes, &refusal, &kind)) {
      Forget_Request(parts_->ledger, *request);  // refused before it was served: a retry is served
      Refuse(kind.name, *request, signature, refusal, "", false, parts_->ledger);
    }
  } catch (const std::bad_alloc&) {
    Fail_Out_Of_Memory(kind.name, request != nullptr ? *request : *message, /*admitted=*/true);
  }
}

void Admission::Admit_From_Line(BMessage message, const std::string& line_signature) {
  const RequestKind* kind = Find_Request_Kind(message.what);
  const bool think = kind != nullptr && kind->what == protocol::kThinkRequest;
  const char* name = think ? kind->name : "line";
  bool admitted = false;
  std::unique_ptr<BMessage> request;
  try {
    const char* signature = nullptr;
    const char* refusal = nullptr;
    if (!think) {
      refusal = protocol::kErrLineThinksOnly;
    } else if (message.FindString(protocol::kSignatureApp, &signature) != B_OK || line_signature != signature) {
      refusal = protocol::kErrLineSignature;
    }
    if (refusal != nullptr) {
      const std::string text = std::string(protocol::kErrBadRequest) + ": " + refusal;
      return Refuse(name, message, line_signature.c_str(), text, " (what-code " + type_code_text(message.what) + ")",
                    false, parts_->ledger);
    }
    // The line's process owned the name when the line opened (BDirectLine::TieToOwner); once the name has
    // changed owner, the line no longer speaks for the signature, whatever --owner-only says.
    if (const std::shared_ptr<BDirectLine> line = message.ReceivedOn(); line != nullptr && line->OwnerChanged()) {
      Refuse(name, message, line_signature.c_str(), protocol::kErrNotOwner,
             " (sent by process " + std::to_string(line->PeerTeam()) + " on a line opened before the name changed owner)",
             false, parts_->ledger);
      line->Shutdown("a think came after the bus name of its signature changed owner");
      return;
    }
    if (stopped_.load()) {
      return Refuse(name, message, line_signature.c_str(), protocol::kErrServerQuitting, "", false, parts_->ledger);
    }
    if (Refuse_Unkeepable(name, &message)) return;
    if (Answer_Repeated_Request(parts_->ledger, &message, name)) return;
    admitted = true;
    request = std::make_unique<BMessage>(std::move(message));
  } catch (const std::bad_alloc&) {
    return Fail_Out_Of_Memory(name, message, admitted);
  }
  Serve_Request(*kind, std::move(request), *parts_);
}

namespace {

bool Job_Ended(const BBusCall& call) {
  const std::shared_ptr<LearnJob> job = std::dynamic_pointer_cast<LearnJob>(call.Follower());
  return job != nullptr && job->Ended();
}

}  // namespace

void Admission::Admit_From_Call(const std::shared_ptr<BBusCall>& call) {
  const std::string signature = Typed_Call_Application(*call);
  const char* member = call->Member().c_str();
  BMessage request;
  try {
    if (const std::string refusal = Caller_Refusal(*call, signature); !refusal.empty()) {
      call->ReplyError(protocol::kErrorAccessDenied, refusal);
      return RequestLog(member, signature.c_str()).Finish("error \"" + refusal + "\"");
    }
    std::string error;
    if (!Make_Typed_Request(*call, &request, &error)) {
      const std::string text = std::string(protocol::kErrBadRequest) + ": " + error;
      call->ReplyError(protocol::kErrorInvalidArgument, text);
      return RequestLog(member, signature.c_str()).Finish("error \"" + text + "\"");
    }
    // A learn reads its request alone: the call keeps only its application, which its answer names, and not
    // its patterns for the whole learn.
    if (request.what == protocol::kLearnRequest) call->Drop_Arguments(1);
    if (call->Member() == "Cancel" && call->Follower() != nullptr && Job_Ended(*call)) {
      call->Reply();  // a job that has ended is left as it is
      return RequestLog(member, signature.c_str()).Finish("the job has ended already");
    }
    request.SetReceivedFrom(call, Caller_Team(*call));
    const RequestKind* kind = Find_Request_Kind(request.what);
    if (stopped_.load()) return Refuse(kind->name, request, signature.c_str(), protocol::kErrServerQuitting);
    if (kind->served_by == ServedBy::kLoop) {
      Answer_Now(*kind, &request, signature.c_str());
    } else {
      Queue(*kind, &request, signature.c_str());
    }
  } catch (const std::bad_alloc&) {
    if (request.ReceivedFrom() == nullptr) request.SetReceivedFrom(call, Caller_Team(*call));
    Fail_Out_Of_Memory(member, request, /*admitted=*/false);
  }
}

bool Admission::Start_Learn_Job(const std::shared_ptr<BBusCall>& call, BMessage* request) {
  const std::string signature = Typed_Call_Application(*call);
  // A Learn whose arguments cannot make a learn gets its error at once, not a job that fails.
  protocol::LearnRequest fields;
  std::string error;
  if (!protocol::Read_Learn_Request(*request, server_limits.max_patterns, &fields, &error)) {
    call->ReplyError(protocol::Error_Name_For(error), error);
    RequestLog("Learn", signature.c_str()).Finish("error \"" + error + "\"");
    return false;
  }
  if (parts_->learn_jobs == nullptr) {
    call->ReplyError(kNotAnsweredError, "Learn has no jobs to follow it");
    return false;
  }
  std::string token = fields.request_token.value_or(parts_->learn_jobs->Next_Token());
  if (!fields.request_token) request->AddString(protocol::kRequestToken, token.c_str());
  std::string why;
  std::shared_ptr<LearnJob> job =
      parts_->learn_jobs->Create(signature, uint32(fields.pattern_count), token, &why);
  if (job == nullptr) {
    call->ReplyError(kNotAnsweredError, "the job's object cannot be served: " + why);
    RequestLog("Learn", signature.c_str()).Finish("error \"the job's object cannot be served: " + why + "\"");
    return false;
  }
  call->SetFollower(job);
  call->Reply({BBusValue::ObjectPath(job->Path())});
  return true;
}

void Admission::Admit_Line_Call(const std::shared_ptr<BBusCall>& call, const OpenLine& open) {
  std::string signature;
  call->ArgumentAt(0).GetString(&signature);
  if (const std::string refusal = Caller_Refusal(*call, signature); !refusal.empty()) {
    call->ReplyError(protocol::kErrorAccessDenied, refusal);
    return RequestLog("line", signature.c_str()).Finish("error \"" + refusal + "\"");
  }
  BMessage request(protocol::kLineRequest);
  request.AddString(protocol::kSignatureApp, signature.c_str());
  request.SetReceivedFrom(call, Caller_Team(*call));
  BMessage answer;
  int fd = -1;
  Admit_Line_Request(request, &answer, &fd, open);
  if (answer.what == protocol::kLineReply && fd >= 0) {
    call->Reply({BBusValue::Descriptor(fd)});
  } else {
    if (answer.what != protocol::kErrorReply) answer = Error_Reply(protocol::kErrInternal, nullptr);
    Answer_Typed_Call(*call, answer, parts_);
  }
  if (fd >= 0) close(fd);
}

void Admission::Admit_Line_Request(const BMessage& request, BMessage* answer, int* fd, const OpenLine& open) {
  try {
    Open_Line(request, answer, fd, open);
  } catch (const std::bad_alloc&) {
    try {
      *answer = Error_Reply(protocol::kErrInternal, nullptr);
      Log_Line("line request not served: out of memory", LogPriority::kError);
    } catch (...) {
      // The platform answers an empty message: the caller gets no line either way.
    }
  }
}

void Admission::Open_Line(const BMessage& request, BMessage* answer, int* fd, const OpenLine& open) {
  const char* signature = nullptr;
  const bool has_signature = request.FindString(protocol::kSignatureApp, &signature) == B_OK;
  RequestLog log("line", has_signature ? signature : nullptr);
  // A token too long to keep is not copied into the answer.
  const char* token = Token_Too_Long(request) ? nullptr : Request_Token(request);
  // The answer goes back through the platform's reply to the request, so a refusal is built here.
  const auto refuse = [&](const std::string& text, const std::string& detail) {
    *answer = Error_Reply(text, token);
    log.Finish("error \"" + text + "\"" + detail);
  };
  if (!has_signature) return refuse(protocol::kErrLoopSignature, "");
  if (const std::string text = Kept_Fields_Refusal(request); !text.empty()) return refuse(text, "");
  // A typed caller is recognised by its credentials (Admit_Line_Call): only --owner-only also asks for the name.
  const bool owner_asked = request.ReceivedFrom() == nullptr || owner_only_;
  if (owner_asked && !Sender_Owns_Signature(request, signature)) {
    return refuse(protocol::kErrNotOwner, Sent_By(request));
  }
  if (stopped_.load()) return refuse(protocol::kErrServerQuitting, "");
  const LineOpening opened = open(signature, request.SourceTeam(), owner_asked, fd);
  if (!opened.refusal.empty()) return refuse(opened.refusal, opened.outcome);
  answer->what = protocol::kLineReply;
  if (token != nullptr) answer->AddString(protocol::kRequestToken, token);
  log.Finish(opened.outcome);
}
