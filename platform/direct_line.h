// BDirectLine: one end of a direct line, a private stream socket between two processes of one machine that
// carries messages without the bus daemon (the frames of platform/line_format.h).
//
// An application hands out a line when another process asks for one through the bus
// (BMessenger::OpenLine, BApplication::LineRequested): it makes a pair, keeps one end, and the other end's
// descriptor travels in the answer. Only the asking process gets that descriptor, so whatever arrives on the
// application's end comes from the process it was handed to (or from one that process passed it on to).
//
// Thread rules: Send may be called from any number of threads at once (one frame at a time goes out);
// Receive from one thread at a time; Shutdown, ShutdownReason and OwnerChanged from any thread; TieToOwner
// before the first Receive. The line is closed when the last owner lets go.
#pragma once

#include <memory>
#include <string>

#include "platform/message.h"
#include "platform/mutex.h"
#include "platform/support_defs.h"

namespace platform_internal {
class OwnerWatch;  // platform/messenger.h
}  // namespace platform_internal

class BDirectLine : public std::enable_shared_from_this<BDirectLine> {
 public:
  // Takes a connected stream socket; the line closes it. `peer_team` is the other end's process (B_ERROR:
  // unknown): the process that asked for the line, as the bus told it, or the one that handed it out.
  explicit BDirectLine(int fd, team_id peer_team = B_ERROR);
  ~BDirectLine();
  BDirectLine(const BDirectLine&) = delete;
  BDirectLine& operator=(const BDirectLine&) = delete;

  // A connected pair: *mine is this process's end, for talking to `peer_team`, and *other the descriptor for
  // that process (close-on-exec; the caller owns it). The system's error when no pair could be made.
  static status_t Pair(team_id peer_team, std::shared_ptr<BDirectLine>* mine, int* other);

  // Writes `message` as one frame. B_OK once it is written; B_MESSAGE_TOO_LARGE (nothing written) for a
  // message beyond the line's limit; B_TIMED_OUT when the other end did not read for `timeout` microseconds
  // (the line is then shut down: a frame half written cannot be taken back); B_CANCELED when the line is shut
  // down or the other end has closed it.
  status_t Send(const BMessage& message, bigtime_t timeout = B_INFINITE_TIMEOUT);
  // Waits up to `timeout` for the next message to begin, then up to `frame_timeout` from its first byte for
  // the rest, and replaces *message with it. A received message knows this line (BMessage::ReceivedOn) and the
  // other end's team (BMessage::SourceTeam). B_TIMED_OUT when nothing came in time (the line goes on);
  // B_CANCELED when the other end closed the line or it was shut down; B_NOT_ALLOWED when the line is tied to
  // its name's owner and the name has changed owner (TieToOwner; the line is left to the caller). With the
  // reason in *why, and the line shut down since nothing after the bytes can be trusted: B_BAD_VALUE when the
  // bytes are not a well-formed frame, B_INTERRUPTED when a frame begun did not end within `frame_timeout`.
  status_t Receive(BMessage* message, bigtime_t timeout = B_INFINITE_TIMEOUT, std::string* why = nullptr,
                   bigtime_t frame_timeout = B_INFINITE_TIMEOUT);
  // Ends the line both ways: a Receive waiting on either end returns B_CANCELED, later sends fail. `why`, when
  // given, is kept for ShutdownReason (the first one given is kept).
  void Shutdown(const char* why = nullptr);
  // Ours. What the first Shutdown given a reason said; empty when none was.
  std::string ShutdownReason() const;

  // Ours. Ties the line to the owner of the bus name of `signature`, which must be the other end's process
  // now: B_OK; B_NOT_ALLOWED when another process owns the name, or none; B_NO_INIT when no message loop of
  // this process follows the changes of owner (BApplication::Run), so that a change could not be seen; else
  // the bus's error. Once tied, as soon as the loop reads that the name has changed owner, OwnerChanged()
  // is true and a Receive waiting for a frame to begin returns B_NOT_ALLOWED; a frame already begun, or
  // already waiting in the socket, is still read and returned, for the caller to refuse. A change read after
  // the last loop has stopped following is not seen. Call once, before the first Receive.
  status_t TieToOwner(const char* signature);
  bool OwnerChanged() const;

  // The socket, for a caller's own poll (readable: a message has begun to arrive, unless Receive has read it
  // ahead already: ReadAhead). Reading or writing it directly breaks the framing.
  int Descriptor() const { return fd_; }
  // Whether Receive has read bytes beyond the message it returned (the start of the next ones): a poll of
  // Descriptor() does not see them. From the thread that calls Receive.
  bool ReadAhead() const { return ahead_at_ < ahead_.size(); }
  // The other end's process, as given when the line was made.
  team_id PeerTeam() const { return peer_team_; }

 private:
  const int fd_;
  const team_id peer_team_;
  BMutex send_mutex_;  // one frame at a time
  mutable BMutex reason_mutex_;
  std::string shutdown_reason_ GUARDED_BY(reason_mutex_);
  std::shared_ptr<platform_internal::OwnerWatch> watch_;  // set by TieToOwner
  // Receive's own, one thread at a time: a small frame and whatever came behind it are read in one call, and
  // once a read has left the socket empty the next waits for bytes before it reads (a frame, its reply, the
  // next frame: one wait and one read a frame, where asking first would fail and cost a call).
  static constexpr size_t kReadAhead = 64 * 1024;
  std::string ahead_;    // bytes read, from ahead_at_ on not yet taken
  size_t ahead_at_ = 0;
  bool emptied_ = false;  // the last read took less than it had room for
};
