#include "server/direct_lines.h"

#include <unistd.h>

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

// "600 s", "0.25 s": a time-out in seconds, to the millisecond.
std::string Seconds(bigtime_t timeout) {
  std::string seconds = std::to_string(timeout / 1'000'000);
  if (const bigtime_t milliseconds = timeout / 1000 % 1000; milliseconds != 0) {
    std::string fraction = std::to_string(1000 + milliseconds).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    seconds += "." + fraction;
  }
  return seconds + " s";
}

}  // namespace

DirectLines::DirectLines(const Bounds& bounds, Admission* admission) : bounds_(bounds), admission_(admission) {}

// Destroying a std::thread that is still joinable ends the process, so the readers must be joined
// before lines_ goes. After an earlier Close_All the list is empty and this does nothing.
DirectLines::~DirectLines() { Close_All(); }

Admission::LineOpening DirectLines::Open(const std::string& signature, team_id team, bool tied_to_owner, int* fd) {
  Reap_Ended();
  int32 open = 0;
  {
    BMutexLocker lock(mutex_);
    if (closed_ || bounds_.max_lines == 0) {
      return {std::string(protocol::kErrBadRequest) + ": " + protocol::kErrLinesOff, ""};
    }
    open = Open_Locked();
    if (open >= bounds_.max_lines) {
      return {std::string(protocol::kErrServerBusy) + ": " + std::to_string(open) + " direct lines are open", ""};
    }
    if (const int32 own = Open_Of_Locked(team); own >= bounds_.max_per_process) {
      return {std::string(protocol::kErrServerBusy) + ": this process has " + std::to_string(own) +
                  " direct lines open",
              " (process " + std::to_string(team) + ")"};
    }
  }
  std::shared_ptr<BDirectLine> mine;
  int other = -1;
  const status_t made = BDirectLine::Pair(team, &mine, &other);
  if (made != B_OK) return {protocol::kErrInternal, std::string(" (no socket pair: ") + strerror_status(made) + ")"};
  // Outside the lock: the tie asks the bus who owns the name now.
  const status_t tied = tied_to_owner ? mine->TieToOwner(signature.c_str()) : B_OK;
  if (tied != B_OK) {
    close(other);
    if (tied == B_NOT_ALLOWED) {
      return {protocol::kErrNotOwner, " (process " + std::to_string(team) + ": the name changed owner meanwhile)"};
    }
    return {protocol::kErrInternal,
            std::string(" (the line cannot follow the owner of the signature's name: ") + strerror_status(tied) + ")"};
  }
  BMutexLocker lock(mutex_);
  Line& entry = lines_.emplace_back();
  entry.line = std::move(mine);
  entry.signature = signature;
  entry.reader = std::thread([this, &entry] { Read(&entry); });
  *fd = other;
  return {"", "OK, line " + std::to_string(open + 1) + " of at most " + std::to_string(bounds_.max_lines) +
                  " (process " + std::to_string(team) + ")"};
}

void DirectLines::Read(Line* entry) {
  BDirectLine& line = *entry->line;
  status_t received = B_OK;
  std::string why;
  for (;;) {
    BMessage message;
    received = line.Receive(&message, bounds_.idle_timeout, &why, bounds_.frame_timeout);
    if (received != B_OK) break;
    admission_->Admit_From_Line(std::move(message), entry->signature);
    // The admission refused the think and shut the line down, or the name changed owner while the think was
    // served: either way nothing more is read, not even what the client sent behind it.
    if (line.OwnerChanged()) {
      received = line.ShutdownReason().empty() ? B_NOT_ALLOWED : B_CANCELED;
      break;
    }
  }
  // An idle line, or one whose name changed owner, is still open: the reader ends it.
  line.Shutdown();
  std::string ending = Ending(received, why, line);
  BMutexLocker lock(mutex_);
  // At a quit the line is shut down under its reader, perhaps in the middle of a frame.
  if (closed_) ending = "was closed as the server quits";
  Log_Line(Line_Name(entry->signature, line) + " " + ending);
  entry->ended = true;
}

std::string DirectLines::Ending(status_t received, const std::string& why, const BDirectLine& line) const {
  switch (received) {
    case B_BAD_VALUE: return "was shut down: its client sent bytes that are not a message (" + why + ")";
    case B_INTERRUPTED: return "was shut down: its client stalled in the middle of a frame (" + why + ")";
    case B_TIMED_OUT: return "was closed: no request came for " + Seconds(bounds_.idle_timeout);
    case B_NOT_ALLOWED: return "was closed: the bus name of its signature changed owner";
    case B_CANCELED: {
      // Shut down on this side with a reason (a client that does not read its replies), or closed by the client.
      const std::string reason = line.ShutdownReason();
      return reason.empty() ? "was closed by its client" : "was shut down: " + reason;
    }
    default: return std::string("was shut down: ") + strerror_status(received);
  }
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

int32 DirectLines::Open_Of_Locked(team_id team) const {
  int32 open = 0;
  for (const Line& line : lines_) open += !line.ended && line.line->PeerTeam() == team ? 1 : 0;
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
