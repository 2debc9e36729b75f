#include "server/direct_lines.h"

#include <utility>

#include "platform/errors.h"
#include "platform/wire_format.h"
#include "protocol/protocol.h"
#include "server/base/request_log.h"

namespace {

std::string Line_Name(const std::string& signature, const BDirectLine& line) {
  return "the direct line of \"" + Printable(signature.c_str()) + "\" (process " + std::to_string(line.PeerTeam()) +
         ")";
}

}  // namespace

DirectLines::DirectLines(int32 max_lines, Admission* admission) : max_lines_(max_lines), admission_(admission) {}

DirectLines::~DirectLines() { Close_All(); }

Admission::LineOpening DirectLines::Open(const std::string& signature, team_id team, int* fd) {
  Reap_Ended();
  BMutexLocker lock(mutex_);
  const int32 open = Open_Locked();
  if (closed_ || max_lines_ == 0) return {std::string(protocol::kErrBadRequest) + ": " + protocol::kErrLinesOff, ""};
  if (open >= max_lines_) {
    return {std::string(protocol::kErrServerBusy) + ": " + std::to_string(open) + " direct lines are open", ""};
  }
  std::shared_ptr<BDirectLine> mine;
  const status_t made = BDirectLine::Pair(team, &mine, fd);
  if (made != B_OK) return {protocol::kErrInternal, std::string(" (no socket pair: ") + strerror_status(made) + ")"};
  Line& entry = lines_.emplace_back();
  entry.line = std::move(mine);
  entry.signature = signature;
  entry.reader = std::thread([this, &entry] { Read(&entry); });
  return {"", "OK, line " + std::to_string(open + 1) + " of at most " + std::to_string(max_lines_) + " (process " +
                  std::to_string(team) + ")"};
}

void DirectLines::Read(Line* entry) {
  std::string ending = "was closed by its client";
  for (;;) {
    BMessage message;
    std::string why;
    const status_t got = entry->line->Receive(&message, B_INFINITE_TIMEOUT, &why);
    if (got == B_BAD_VALUE) ending = "was shut down: its client sent bytes that are not a message (" + why + ")";
    if (got != B_OK) break;
    admission_->Admit_From_Line(std::move(message), entry->signature);
  }
  BMutexLocker lock(mutex_);
  // At a quit the line is shut down under its reader, perhaps in the middle of a frame.
  if (closed_) ending = "was closed as the server quits";
  Log_Line(Line_Name(entry->signature, *entry->line) + " " + ending);
  entry->ended = true;
}

void DirectLines::Reap_Ended() {
  std::list<Line> ended;
  {
    BMutexLocker lock(mutex_);
    for (auto it = lines_.begin(); it != lines_.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), lines_, it);
      it = next;
    }
  }
  for (Line& line : ended) line.reader.join();
}

int32 DirectLines::Open_Locked() const {
  int32 open = 0;
  for (const Line& line : lines_) open += line.ended ? 0 : 1;
  return open;
}

int32 DirectLines::Open_Count() {
  Reap_Ended();
  BMutexLocker lock(mutex_);
  return Open_Locked();
}

void DirectLines::Close_All() {
  std::list<Line> all;
  {
    BMutexLocker lock(mutex_);
    closed_ = true;
    for (Line& line : lines_) line.line->Shutdown();
    // Taken out of the list, the entries stay put: each reader marks its own ended under the lock.
    all.splice(all.end(), lines_);
  }
  for (Line& line : all) line.reader.join();
}
