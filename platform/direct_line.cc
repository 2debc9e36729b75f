#include "platform/direct_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/bus_name.h"
#include "platform/errors.h"
#include "platform/line_format.h"
#include "platform/message_codec.h"
#include "platform/messenger.h"
#include "platform/os.h"

namespace {

// Where a message read from a line came from: the line and the other end's process.
class LineSource : public platform_internal::MessageSource {
 public:
  LineSource(std::shared_ptr<BDirectLine> line, team_id team) : line_(std::move(line)), team_(team) {}
  team_id Team() const override { return team_; }
  std::shared_ptr<BDirectLine> Line() const override { return line_; }

 private:
  const std::shared_ptr<BDirectLine> line_;
  const team_id team_;
};

bigtime_t Deadline_After(bigtime_t timeout) {
  if (timeout == B_INFINITE_TIMEOUT || timeout > B_INFINITE_TIMEOUT - system_time()) return B_INFINITE_TIMEOUT;
  return system_time() + (timeout > 0 ? timeout : 0);
}

// Milliseconds for poll until `deadline` (-1: no end), rounded up so that a wait never ends early.
int Poll_Wait(bigtime_t deadline) {
  if (deadline == B_INFINITE_TIMEOUT) return -1;
  const bigtime_t left = deadline - system_time();
  if (left <= 0) return 0;
  return left / 1000 >= INT32_MAX ? INT32_MAX : int((left + 999) / 1000);
}

// Waits until `fd` is ready for `events`, or `also` (-1: none) is readable: B_OK, B_TIMED_OUT, or the
// system's error.
status_t Wait_For(int fd, short events, bigtime_t deadline, int also = -1) {
  for (;;) {
    pollfd ready[2] = {{fd, events, 0}, {also, POLLIN, 0}};
    const int r = poll(ready, also >= 0 ? 2 : 1, Poll_Wait(deadline));
    if (r > 0) return B_OK;  // readable, writable, or hung up: the next read or write tells which
    if (r == 0) return B_TIMED_OUT;
    if (errno != EINTR) return status_from_errno(errno);
  }
}

// "10 s", "0.25 s": a time-out in seconds, to the millisecond.
std::string Seconds(bigtime_t timeout) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", double(timeout) / 1e6);
  std::string seconds = text;
  seconds.erase(seconds.find_last_not_of('0') + 1);
  if (seconds.back() == '.') seconds.pop_back();
  return seconds + " s";
}

// What came of a frame that stopped short, for the reason of its refusal.
std::string Frame_So_Far(const LineFrameReader& reader) {
  if (!reader.HeaderIn()) return std::to_string(reader.Received()) + " of the 8 bytes of a frame's header";
  return std::to_string(reader.Received() - kLineHeaderSize) + " of the " + std::to_string(reader.BodySize()) +
         " bytes of a frame's body";
}

// Reads and drops what `fd` has already received. Called after a shutdown, when nothing more can arrive.
void Discard_Queued(int fd) {
  char discard[4096];
  while (recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

BDirectLine::BDirectLine(int fd, team_id peer_team) : fd_(fd), peer_team_(peer_team) {}

BDirectLine::~BDirectLine() {
  if (fd_ >= 0) close(fd_);
}

status_t BDirectLine::Pair(team_id peer_team, std::shared_ptr<BDirectLine>* mine, int* other) {
  int fds[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return status_from_errno(errno);
  *mine = std::make_shared<BDirectLine>(fds[0], peer_team);
  *other = fds[1];
  return B_OK;
}

void BDirectLine::Shutdown(const char* why) {
  if (why != nullptr) {
    BMutexLocker lock(reason_mutex_);
    if (shutdown_reason_.empty()) shutdown_reason_ = why;
  }
  shutdown(fd_, SHUT_RDWR);
}

std::string BDirectLine::ShutdownReason() const {
  BMutexLocker lock(reason_mutex_);
  return shutdown_reason_;
}

status_t BDirectLine::TieToOwner(const char* signature) {
  std::string bus_name;
  status_t status = bus_name_for_signature(signature, &bus_name);
  if (status != B_OK) return status;
  auto watch = std::make_shared<platform_internal::OwnerWatch>();
  if (watch->Descriptor() < 0) return status_from_errno(errno);
  status = platform_internal::watch_owner(bus_name, watch);
  if (status != B_OK) return status;
  // Watched before the bus is asked, so that no change after the answer goes untold.
  BMessenger owner(signature, -1, &status);
  if (status == B_NAME_NOT_FOUND) return B_NOT_ALLOWED;
  if (status != B_OK) return status;
  if (peer_team_ < 0 || owner.Team() != peer_team_) return B_NOT_ALLOWED;
  watch_ = std::move(watch);
  return B_OK;
}

bool BDirectLine::OwnerChanged() const { return watch_ != nullptr && watch_->Changed(); }

status_t BDirectLine::Send(const BMessage& message, bigtime_t timeout) {
  std::string frame;
  if (encode_line_frame(encode_wire_message(message), &frame) != B_OK) return B_MESSAGE_TOO_LARGE;
  const bigtime_t deadline = Deadline_After(timeout);
  BMutexLocker lock(send_mutex_);
  size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const status_t waited = Wait_For(fd_, POLLOUT, deadline);
      if (waited == B_OK) continue;
      if (waited == B_TIMED_OUT && sent > 0) Shutdown();
      return waited;
    }
    return B_CANCELED;  // EPIPE, ECONNRESET: the other end is gone, or the line was shut down
  }
  return B_OK;
}

status_t BDirectLine::Receive(BMessage* message, bigtime_t timeout, std::string* why, bigtime_t frame_timeout) {
  const bigtime_t deadline = Deadline_After(timeout);
  bigtime_t frame_deadline = B_INFINITE_TIMEOUT;
  LineFrameReader reader;
  LineFrameReader::Step step = LineFrameReader::Step::kMore;
  WireMessage wire;
  std::string reason;
  status_t status = B_OK;
  while (step == LineFrameReader::Step::kMore && status == B_OK) {
    size_t room = 0;
    char* space = reader.Space(&room);
    // Bytes read ahead come first: they came before anything still in the socket.
    if (ahead_at_ < ahead_.size()) {
      const size_t n = std::min(room, ahead_.size() - ahead_at_);
      if (!reader.Started()) frame_deadline = Deadline_After(frame_timeout);
      std::memcpy(space, ahead_.data() + ahead_at_, n);
      ahead_at_ += n;
      step = reader.Took(n, &wire, &reason);
      continue;
    }
    ssize_t n = -1;
    if (emptied_) {
      // The last read left the socket empty: wait for more bytes rather than ask for them in vain.
      emptied_ = false;
      errno = EAGAIN;
    } else if (room >= kReadAhead) {
      // The rest of a large body goes straight to its place.
      n = recv(fd_, space, room, MSG_DONTWAIT);
      if (n > 0) {
        emptied_ = size_t(n) < room;
        if (!reader.Started()) frame_deadline = Deadline_After(frame_timeout);
        step = reader.Took(size_t(n), &wire, &reason);
        continue;
      }
    } else {
      // A header or a small body: whatever has come, the frames behind it too, in one read.
      ahead_.resize(kReadAhead);
      n = recv(fd_, ahead_.data(), ahead_.size(), MSG_DONTWAIT);
      const int read_errno = errno;
      ahead_.resize(n > 0 ? size_t(n) : 0);
      ahead_at_ = 0;
      errno = read_errno;
      if (n > 0) {
        emptied_ = size_t(n) < kReadAhead;
        continue;
      }
    }
    if (n == 0) {
      if (!reader.Started()) return B_CANCELED;
      reason = !reader.HeaderIn() ? std::string("the line ended inside a frame's header")
                                  : "the line ended inside a frame of " + std::to_string(reader.BodySize()) + " bytes";
      status = B_BAD_VALUE;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return B_CANCELED;
    if (!reader.Started()) {
      // Between frames: the place where a line whose name changed owner stops.
      if (OwnerChanged()) return B_NOT_ALLOWED;
      const status_t waited = Wait_For(fd_, POLLIN, deadline, watch_ != nullptr ? watch_->Descriptor() : -1);
      if (waited != B_OK) return waited;
      continue;
    }
    // Checked before the wait too: a frame that trickles in never lets the wait itself time out.
    const status_t waited =
        system_time() >= frame_deadline ? B_TIMED_OUT : Wait_For(fd_, POLLIN, frame_deadline);
    if (waited == B_TIMED_OUT) {
      reason = "only " + Frame_So_Far(reader) + " came within " + Seconds(frame_timeout);
      status = B_INTERRUPTED;
    } else if (waited != B_OK) {
      return waited;
    }
  }
  if (step == LineFrameReader::Step::kBad) status = B_BAD_VALUE;
  BMessage received;
  if (status == B_OK) status = decode_wire_message(std::move(wire), &received, &reason);
  if (status != B_OK) {
    Shutdown();
    // Bytes queued behind the bad ones would still be read after the shutdown.
    ahead_.clear();
    ahead_at_ = 0;
    Discard_Queued(fd_);
    if (why != nullptr) *why = reason;
    return status == B_INTERRUPTED ? B_INTERRUPTED : B_BAD_VALUE;
  }
  platform_internal::AttachSource(&received, std::make_shared<LineSource>(shared_from_this(), peer_team_));
  *message = std::move(received);
  return B_OK;
}
