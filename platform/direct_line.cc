#include "platform/direct_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/errors.h"
#include "platform/line_format.h"
#include "platform/message_codec.h"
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

// Waits until `fd` is ready for `events`: B_OK, B_TIMED_OUT, or the system's error.
status_t Wait_For(int fd, short events, bigtime_t deadline) {
  for (;;) {
    pollfd ready{fd, events, 0};
    const int r = poll(&ready, 1, Poll_Wait(deadline));
    if (r > 0) return B_OK;  // readable, writable, or hung up: the next read or write tells which
    if (r == 0) return B_TIMED_OUT;
    if (errno != EINTR) return status_from_errno(errno);
  }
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

void BDirectLine::Shutdown() { shutdown(fd_, SHUT_RDWR); }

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

// Reads `size` bytes. Before the first byte of a frame (`started` false) the deadline applies; once a frame
// has begun it is read to its end, however long that takes, so that the line never loses its place; a line
// that ends inside a frame gives B_BAD_VALUE.
status_t BDirectLine::Read_Exactly(char* data, size_t size, bigtime_t deadline, bool started) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = recv(fd_, data + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += size_t(n);
      started = true;
      continue;
    }
    if (n == 0) return started ? B_BAD_VALUE : B_CANCELED;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return B_CANCELED;
    const status_t waited = Wait_For(fd_, POLLIN, started ? B_INFINITE_TIMEOUT : deadline);
    if (waited != B_OK) return waited;
  }
  return B_OK;
}

status_t BDirectLine::Receive(BMessage* message, bigtime_t timeout, std::string* why) {
  const bigtime_t deadline = Deadline_After(timeout);
  char header[kLineHeaderSize];
  std::string reason;
  status_t status = Read_Exactly(header, sizeof header, deadline, false);
  if (status == B_BAD_VALUE) reason = "the line ended inside a frame's header";
  if (status != B_OK && status != B_BAD_VALUE) return status;
  size_t body_size = 0;
  WireMessage wire;
  BMessage received;
  if (status == B_OK) status = read_line_header(header, &body_size, &reason);
  std::string body;
  if (status == B_OK) {
    body.resize(body_size);
    status = Read_Exactly(body.data(), body_size, deadline, true);
    if (status == B_BAD_VALUE) reason = "the line ended inside a frame of " + std::to_string(body_size) + " bytes";
    if (status != B_OK && status != B_BAD_VALUE) return status;
    if (status == B_OK) status = parse_line_body(body, &wire, &reason);
  }
  if (status == B_OK) {
    body = std::string();
    status = decode_wire_message(std::move(wire), &received, &reason);
  }
  if (status != B_OK) {
    Shutdown();
    // Bytes queued behind the bad ones would still be read after the shutdown.
    Discard_Queued(fd_);
    if (why != nullptr) *why = reason;
    return B_BAD_VALUE;
  }
  platform_internal::AttachSource(&received, std::make_shared<LineSource>(shared_from_this(), peer_team_));
  *message = std::move(received);
  return B_OK;
}
