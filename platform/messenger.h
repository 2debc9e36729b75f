// BMessenger: sends messages to one running application, found by its signature and team.
//
// Made with a signature and a team (a Unix pid from be_roster->GetAppList, or -1 for the primary owner of
// the signature's name), it resolves at once to that application's own bus connection and sends there:
// later changes of the name's primary owner do not redirect it. It owns no connection: every send goes
// through the calling thread's own bus connection, so any thread may send, and a messenger may be copied
// and shared read-only between threads.
//
// The process keeps a record of the primary owner of each signature's name for ForPrimaryOwner, kept right
// while a message loop of the process runs (BApplication::Run follows the bus's changes of those names' owners
// and drops an owner from the record the moment it changes). With no loop running, nothing is recorded and
// every question goes to the bus. The same changes reach the direct lines tied to a name's owner
// (BDirectLine::TieToOwner).
//
// Every send first checks the message's WireSize() against the bus's 64 MiB array limit and fails with
// B_MESSAGE_TOO_LARGE instead of sending something the bus would drop us for.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/direct_line.h"
#include "platform/message.h"
#include "platform/support_defs.h"

// Ours. What became of one message sent with BMessenger::SendTracked. The target's loop answers such a message
// once it has handled it (the kit answers B_NO_REPLY for a handler that did not), so a sender can hold back
// its next message until the target has taken the last one, instead of piling messages up in the bus daemon
// for a target that does not read.
//
// Thread rules: used and destroyed only on the thread that sent the message, whose bus connection carries
// the answer. Destroying it while the answer is still due forgets the answer (it is dropped on arrival).
class BDelivery {
 public:
  enum class State {
    kIdle,      // nothing sent through it yet
    kPending,   // sent; the target has not answered yet
    kAnswered,  // the target handled the message
    kFailed,    // the send or the answer failed (the target left the bus, the bus gave up waiting)
  };

  BDelivery() = default;
  ~BDelivery();
  BDelivery(const BDelivery&) = delete;
  BDelivery& operator=(const BDelivery&) = delete;

  // Takes in what has arrived on the calling thread's connection, without waiting, and gives the state.
  State Poll();

 private:
  friend class BMessenger;
  struct Call;  // the sd-bus side of a pending call

  State state_ = State::kIdle;
  Call* call_ = nullptr;  // while kPending
};

class BMessenger {
 public:
  BMessenger();  // aims nowhere: not valid
  // *result: B_OK; B_BAD_SIGNATURE for a signature that cannot become a bus name; B_NAME_NOT_FOUND when
  // team is -1 and nobody owns the name; B_BAD_TEAM_ID when no connection of that team owns or queues for
  // it; B_BUS_ERROR without a bus. (With two applications of one signature in one process, the team
  // selects the first of them in the name's queue.)
  BMessenger(const char* signature, team_id team = -1, status_t* result = nullptr);
  BMessenger(const BMessenger&) = default;
  BMessenger& operator=(const BMessenger&) = default;
  ~BMessenger();

  // Ours. Aimed at the primary owner of the signature's name, as BMessenger(signature, -1, result), but taken
  // from the process's record of owners when it holds the name (asking the bus only for a name it does not
  // hold, and recording the answer). *result as for the constructor.
  static BMessenger ForPrimaryOwner(const char* signature, status_t* result = nullptr);

  // Asks the bus now: the target connection still owns or queues for the signature's name.
  bool IsValid() const;
  // Ours. As IsValid, but answers true without asking the bus when this messenger came from ForPrimaryOwner's
  // record and the name's owner has not changed since (the target is still the primary owner).
  bool IsValidSinceRecorded() const;
  team_id Team() const { return team_; }

  // Asynchronous send (NO_REPLY_EXPECTED): returns once the message has been written to the bus.
  // B_BAD_VALUE for a null message, B_NO_INIT for a messenger that aims nowhere.
  status_t SendMessage(BMessage* message, BHandler* replyTo = nullptr, bigtime_t timeout = B_INFINITE_TIMEOUT) const;
  status_t SendMessage(uint32 command, BHandler* replyTo = nullptr) const;
  // Synchronous send: waits for the reply (the answer the target sends with SendReply, or B_NO_REPLY when
  // it sent none). The reply time-out, plus a finite delivery time-out, limits the whole call (an infinite
  // reply time-out waits for ever); B_TIMED_OUT when it passes. B_BAD_TEAM_ID when the target is gone,
  // B_BAD_VALUE when it refused the message as malformed, B_BAD_REPLY for a reply that is not a well-formed
  // message, B_WOULD_BLOCK when the target is the application whose loop runs on the calling thread (it
  // could never answer).
  status_t SendMessage(BMessage* message, BMessage* reply, bigtime_t deliveryTimeout = B_INFINITE_TIMEOUT,
                       bigtime_t replyTimeout = B_INFINITE_TIMEOUT) const;
  // Ours. Sends without waiting, as a message whose source waits (IsSourceWaiting() is true at the target),
  // and lets `delivery` follow the answer. B_BUSY when `delivery` is still pending (nothing sent); otherwise
  // the status of the write, as for an asynchronous send. The answer's content is not kept.
  status_t SendTracked(BMessage* message, BDelivery* delivery) const;
  // Ours. Asks the target for a direct line (platform/direct_line.h) with `request`, and waits up to
  // `timeout` for the answer, which goes to *answer. B_OK when the target answered: *line is then the line
  // when it handed one out (the target's BApplication::LineRequested decides), null when it refused (*answer
  // says why). Otherwise as the synchronous send; B_BAD_REPLY also for an answer with more than one
  // descriptor.
  status_t OpenLine(const BMessage& request, BMessage* answer, std::shared_ptr<BDirectLine>* line,
                    bigtime_t timeout = B_INFINITE_TIMEOUT) const;

 private:
  status_t Send(const BMessage& message, BMessage* reply, bigtime_t timeout) const;

  std::string bus_name_;     // the signature's well-known name
  std::string destination_;  // the unique bus name of the target connection; empty: aims nowhere
  team_id team_ = -1;
  uint64 recorded_ = 0;  // the record's entry this messenger came from; 0: none
};

// Opens the calling thread's own bus connection now rather than at its first send or question, so that a
// thread that must be able to answer later (a server's worker, before it takes work) is sure to have one.
// B_OK when the thread has its connection; B_BUS_ERROR (or the bus's failure) when it cannot be opened.
status_t open_thread_bus_connection();

namespace platform_internal {
// The message loop's side of the record of owners (BApplication::Run). Following starts with an empty record
// and ends by emptying it; the loop tells of every change of owner of a signature's name it reads, before it
// handles any message it reads after that change.
void start_following_owners();
void stop_following_owners();
void owner_changed(const char* bus_name);

// What a line tied to its name's owner (BDirectLine::TieToOwner) learns from the record: set once, the first
// time a loop tells of a change of owner of that name; its descriptor (an eventfd it owns) is then readable,
// for a reader waiting in poll. Thread-safe.
class OwnerWatch {
 public:
  OwnerWatch();
  ~OwnerWatch();
  OwnerWatch(const OwnerWatch&) = delete;
  OwnerWatch& operator=(const OwnerWatch&) = delete;

  bool Changed() const { return changed_.load(std::memory_order_acquire); }
  int Descriptor() const { return fd_; }  // -1 when no eventfd could be made
  void Tell();

 private:
  std::atomic<bool> changed_{false};
  const int fd_;
};

// Adds `watch` for the changes of owner of `bus_name`, until the first one (the record keeps it weakly).
// B_OK; B_NO_INIT, adding nothing, when no message loop follows the changes.
status_t watch_owner(const std::string& bus_name, const std::shared_ptr<OwnerWatch>& watch);
// The match rule of the changes of owner of every signature's name.
inline constexpr const char* kOwnerChangesMatch =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0namespace='org.cogniflux.sig'";
}  // namespace platform_internal
