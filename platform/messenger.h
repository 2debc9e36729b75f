// BMessenger: sends messages to one running application, found by its signature and team.
//
// Made with a signature and a team (a Unix pid from be_roster->GetAppList, or -1 for the primary owner of
// the signature's name), it resolves at once to that application's own bus connection and sends there:
// later changes of the name's primary owner do not redirect it. It owns no connection: every send goes
// through the calling thread's own bus connection, so any thread may send, and a messenger may be copied
// and shared read-only between threads.
//
// Every send first checks the message's WireSize() against the bus's 64 MiB array limit and fails with
// B_MESSAGE_TOO_LARGE instead of sending something the bus would drop us for.
#pragma once

#include <string>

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

  // Asks the bus now: the target connection still owns or queues for the signature's name.
  bool IsValid() const;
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

 private:
  status_t Send(const BMessage& message, BMessage* reply, bigtime_t timeout) const;

  std::string bus_name_;     // the signature's well-known name
  std::string destination_;  // the unique bus name of the target connection; empty: aims nowhere
  team_id team_ = -1;
};

// Opens the calling thread's own bus connection now rather than at its first send or question, so that a
// thread that must be able to answer later (a server's worker, before it takes work) is sure to have one.
// B_OK when the thread has its connection; B_BUS_ERROR (or the bus's failure) when it cannot be opened.
status_t open_thread_bus_connection();
