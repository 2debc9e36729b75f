/*
 * Hands out direct lines and runs one reader thread for each. Answer keeps the server's end of a
 * new line in lines_ and starts Read on it; Read serves messages until Receive fails, then marks
 * its entry ended. Ended entries stay in the list until Reap_Ended, called by Answer and
 * Open_Count, takes them out and joins their threads. mutex_ guards the list and the flags, and
 * must not be held during a join, because a reader needs it to finish.
 */
#include "server/direct_lines.h"

#include <utility>

#include "platform/errors.h"
#include "platform/wire_format.h"
#include "protocol/protocol.h"
#include "server/client_messenger.h"
#include "server/loop_requests.h"
#include "server/repeated_request.h"
#include "server/request_context.h"
#include "server/request_log.h"
#include "server/request_table.h"

namespace {

std::string Line_Name(const std::string& signature, const BDirectLine& line) {
  return "the direct line of \"" + Printable(signature.c_str()) + "\" (process " + std::to_string(line.PeerTeam()) +
         ")";
}

}  // namespace

DirectLines::DirectLines(int32 max_lines) : max_lines_(max_lines) {}

// Destroying a std::thread that is still joinable ends the process, so the readers must be joined
// before lines_ goes. After an earlier Close_All the list is empty and this does nothing.
DirectLines::~DirectLines() { Close_All(); }

void DirectLines::Answer(const BMessage& request, BMessage* answer, int* fd) {
  const char* signature = nullptr;
  const bool has_signature = request.FindString(protocol::kSignatureApp, &signature) == B_OK;
  RequestLog log("line", has_signature ? signature : nullptr);
  auto refuse = [&](const std::string& text, const std::string& detail) {
    answer->what = protocol::kErrorReply;
    answer->AddString(protocol::kCognfluxErr, text.c_str());
    log.Finish("error \"" + text + "\"" + detail);
  };
  // Every way out of Answer passes through here, so refusals carry the request's token too.
  auto finish = [&] {
    if (const char* token = Request_Token(request)) answer->AddString(protocol::kRequestToken, token);
  };
  if (!has_signature) {
    refuse(protocol::kErrLoopSignature, "");
    return finish();
  }
  const team_id team = request.SourceTeam();
  if (!Sender_Owns_Signature(request, signature)) {
    refuse(protocol::kErrNotOwner, " (sent by process " + std::to_string(team) + ")");
    return finish();
  }
  // This must come before the lock below: Reap_Ended takes mutex_ itself, and a std::mutex cannot
  // be locked twice by one thread.
  Reap_Ended();
  // Held until the new entry is in the list, so Close_All either sees the line and shuts it down
  // or has already set closed_ and the request is refused.
  std::lock_guard<std::mutex> lock(mutex_);
  const int32 open = Open_Locked();
  if (closed_ || max_lines_ == 0) {
    refuse(std::string(protocol::kErrBadRequest) + ": " + protocol::kErrLinesOff, "");
    return finish();
  }
  if (open >= max_lines_) {
    refuse(std::string(protocol::kErrServerBusy) + ": " + std::to_string(open) + " direct lines are open", "");
    return finish();
  }
  std::shared_ptr<BDirectLine> mine;
  const status_t made = BDirectLine::Pair(team, &mine, fd);
  if (made != B_OK) {
    refuse(protocol::kErrInternal, std::string(" (no socket pair: ") + strerror_status(made) + ")");
    return finish();
  }
  Line& entry = lines_.emplace_back();
  entry.line = std::move(mine);
  entry.signature = signature;
  // The line and signature are set before the thread starts, because Read uses them without the
  // lock. It keeps the entry's address, so lines_ must be a container that does not move its
  // elements.
  entry.reader = std::thread([this, &entry] { Read(&entry); });
  answer->what = protocol::kLineReply;
  log.Finish("OK, line " + std::to_string(open + 1) + " of at most " + std::to_string(max_lines_) +
             " (process " + std::to_string(team) + ")");
  finish();
}

void DirectLines::Read(Line* entry) {
  // The request table must keep a row for the think request, since the result is dereferenced at
  // once.
  const RequestKind& think = *Find_Request_Kind(protocol::kThinkRequest);
  std::string ending = "was closed by its client";
  for (;;) {
    // A new message for each pass, because a served one is moved away into Serve_Request.
    BMessage message;
    std::string why;
    const status_t got = entry->line->Receive(&message, B_INFINITE_TIMEOUT, &why);
    if (got == B_BAD_VALUE) ending = "was shut down: its client sent bytes that are not a message (" + why + ")";
    if (got != B_OK) break;
    const char* signature = nullptr;
    const char* refusal = nullptr;
    // The signature is compared only once FindString has succeeded; until then the pointer is
    // null.
    if (message.what != protocol::kThinkRequest) {
      refusal = protocol::kErrLineThinksOnly;
    } else if (message.FindString(protocol::kSignatureApp, &signature) != B_OK || entry->signature != signature) {
      refusal = protocol::kErrLineSignature;
    }
    if (refusal == nullptr) {
      if (!Answer_Repeated_Request(message, think.name)) {
        Serve_Request(think, std::make_unique<BMessage>(std::move(message)));
      }
      continue;
    }
    const std::string text = std::string(protocol::kErrBadRequest) + ": " + refusal;
    // The log and the reply use the line's own signature, not the one in the message, which may be
    // absent or another client's.
    RequestLog log(message.what == protocol::kThinkRequest ? "think" : "line", entry->signature.c_str());
    ClientMessenger client(entry->signature.c_str(), Request_Token(message), entry->line);
    const status_t sent = client.Send_Error(text.c_str());
    // A refusal does not end the line; the loop goes on to the next message even if this send
    // failed.
    log.Finish("error \"" + text + "\" (what-code " + type_code_text(message.what) + ")" + Delivery(sent));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // At a quit the line is shut down under its reader, perhaps in the middle of a frame.
  if (closed_) ending = "was closed as the server quits";
  Log_Line(Line_Name(entry->signature, *entry->line) + " " + ending);
  // Must stay the last use of the entry: once the lock is released, Reap_Ended may take it out and
  // destroy it.
  entry->ended = true;
}

void DirectLines::Reap_Ended() {
  std::list<Line> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = lines_.begin(); it != lines_.end();) {
      // The successor is taken first, because after the splice the iterator belongs to the other
      // list.
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), lines_, it);
      it = next;
    }
  }
  // These readers have set ended and only have to return, so the joins are short.
  for (Line& line : ended) line.reader.join();
}

int32 DirectLines::Open_Locked() const {
  int32 open = 0;
  for (const Line& line : lines_) open += line.ended ? 0 : 1;
  return open;
}

int32 DirectLines::Open_Count() {
  Reap_Ended();
  std::lock_guard<std::mutex> lock(mutex_);
  return Open_Locked();
}

void DirectLines::Close_All() {
  std::list<Line> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // A reader waits in Receive without a timeout; the shutdown is what gets it out, and without
    // it the join below could wait as long as the client stays silent.
    for (Line& line : lines_) line.line->Shutdown();
    // Taken out of the list, the entries stay put: each reader marks its own ended under the lock.
    all.splice(all.end(), lines_);
  }
  // A reader busy with a think finishes it first, so this can take as long as the longest one in
  // work.
  for (Line& line : all) line.reader.join();
}
