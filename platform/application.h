// BApplication: an application registered on the session bus under its signature, with its message loop.
//
// The constructor connects to the session bus (DBUS_SESSION_BUS_ADDRESS), exports the interface
// org.cogniflux.Messenger at object path "/", and requests the signature's well-known name
// (platform/bus_name.h) with queueing: a second instance of a signature queues behind the first, so both
// appear in be_roster->GetAppList, the primary owner first. InitCheck() tells whether all that worked
// (B_BAD_SIGNATURE for a signature that cannot become a bus name, B_BUS_ERROR without a bus).
//
// Run() is the message loop on the calling thread. Each incoming Deliver call becomes a BMessage handed to
// MessageReceived (B_QUIT_REQUESTED goes to QuitRequested instead, and ends Run when it answers true); a
// synchronous message that the handler did not answer is answered with B_NO_REPLY ('_NRP') afterwards.
// Calls whose items do not fit their type codes are refused with a D-Bus error and never reach the handler.
// Posted messages join the same loop. While the first-made application (be_app) runs, SIGTERM and SIGINT
// post B_QUIT_REQUESTED. While Run runs, the loop also follows the changes of owner of every signature's name
// for the process's record of owners (BMessenger::ForPrimaryOwner). If the bus connection is lost, Run writes one line to stderr and returns.
// An exception thrown by a hook leaves Run (after a waiting sender got B_NO_REPLY); it never crosses the bus
// library.
//
// Beside the envelope, the same connection and loop serve typed objects (platform/bus_object.h) and any
// further well-known names the application asks for (RequestName): their calls, and the answers, property
// changes and signals that other threads hand to the loop, are handled in the same rounds.
//
// Ownership and threads: the application owns its bus connection, which only the thread running Run uses
// (and the constructing thread before it). PostMessage, Quit, IsPrimary and WaitUntilPrimary may be called
// from any thread; the virtual hooks run on the loop thread. Several applications may live in one process
// (tests do), each running its loop on a thread of its own; be_app is the first one made and still alive.
#pragma once

#include <memory>
#include <string>

#include "platform/message.h"
#include "platform/support_defs.h"

class BApplication;

namespace platform_internal {
struct BusLoop;
BusLoop* bus_loop_of(BApplication* app);
}  // namespace platform_internal

class BApplication {
 public:
  explicit BApplication(const char* signature, status_t* error = nullptr);
  virtual ~BApplication();  // releases the name and the connection
  BApplication(const BApplication&) = delete;
  BApplication& operator=(const BApplication&) = delete;

  status_t InitCheck() const;
  const char* Signature() const;
  // Asks the bus now whether this application is the primary owner of its signature's name.
  bool IsPrimary() const;
  // Ours: waits until this application is the primary owner of its name (B_OK), B_TIMED_OUT when the time
  // passes first, B_BUS_ERROR if the bus goes away, B_NO_INIT if the application is not initialised.
  status_t WaitUntilPrimary(bigtime_t timeout);

  // The message loop; returns the loop thread's kernel id when the loop ends, or InitCheck()'s error at once.
  virtual thread_id Run();
  // Ends Run after the message being handled (from the loop thread or any other).
  virtual void Quit();
  status_t PostMessage(uint32 command);     // into this application's own queue, from any thread
  status_t PostMessage(BMessage* message);  // copies the message; B_BAD_VALUE for null

  virtual void ReadyToRun();                        // on the loop thread when Run starts; does nothing
  virtual void MessageReceived(BMessage* message);  // does nothing
  virtual bool QuitRequested();                     // true
  virtual void Pulse();                             // every pulse period once SetPulseRate(>0); does nothing
  // Ours. On the loop thread when a process asks for a direct line (BMessenger::OpenLine) with `request`
  // (which knows its sender, as a delivered message does). Sets *answer; to hand a line out, also sets *fd
  // to the other end's descriptor (platform/direct_line.h, BDirectLine::Pair), which the kit sends with the
  // answer and then closes. Does nothing by default: the asker gets an empty answer and no line.
  virtual void LineRequested(BMessage* request, BMessage* answer, int* fd);
  void SetPulseRate(bigtime_t rate);                // microseconds; 0 turns pulses off

  // Ours. After Run has returned, on the thread that ran it: gives up the application's well-known names
  // (its signature's and RequestName's), then hands the hooks the calls that reached the connection before
  // the names went (at most kCallsAfterRun; a call whose caller the daemon is still being asked about waits
  // for that answer, at most kCallerAnswerWait), so that their callers are answered by the
  // application, which refuses them as it quits, rather than told by the bus that it left; then sends what
  // other threads handed the loop since its last round (answers of deferred calls, property changes, signals;
  // they wait for a loop otherwise), and waits until the connection has written everything it holds. So an
  // application that answers its waiting callers as it quits gets those answers out before it goes.
  // B_NO_INIT when the application did not initialise, the connection's error when it cannot read or write.
  status_t SendPending();
  static constexpr int kCallsAfterRun = 100'000;
  static constexpr bigtime_t kCallerAnswerWait = 2'000'000;  // for the daemon's answers about callers
  // Ours. Asks the bus for one more well-known name on this application's connection, such as a typed
  // interface's versioned name. B_OK once the application owns it; with `queue`, also once it waits in line
  // behind the owner (the bus hands the name over when the owner leaves). B_NAME_IN_USE when another
  // connection owns it and `queue` is false, B_BAD_VALUE for a name the bus refuses, B_NO_INIT when the
  // application did not initialise. A round trip to the bus daemon: call it before Run (the constructing
  // thread) or on the loop thread.
  status_t RequestName(const char* name, bool queue = false);
  // Gives the name back (B_NAME_NOT_FOUND when this application neither owns it nor waits for it).
  status_t ReleaseName(const char* name);

 private:
  struct Loop;
  friend struct Loop;
  friend platform_internal::BusLoop* platform_internal::bus_loop_of(BApplication* app);
  void DispatchMessage(BMessage* message);
  // The phases of one turn of Run's loop, on the loop thread. ProcessBusMessages serves what the bus has (a
  // bounded number of calls) and returns sd_bus_process's last result, or a negative errno when the
  // connection is lost; DispatchPostedMessages hands on the posted messages in order, and a quit signal's
  // quit request; PulseIfDue calls Pulse when its time has come; WaitForWork sleeps until the bus, a post, a
  // signal, a bus timer or the next pulse wants the loop (at once when `more_on_bus`).
  int ProcessBusMessages();
  void DispatchPostedMessages(bool handles_signals);
  void PulseIfDue(bigtime_t now, bigtime_t* next_pulse);
  void WaitForWork(bigtime_t now, bigtime_t next_pulse, bool more_on_bus);

  std::string signature_;
  status_t init_status_ = B_NO_INIT;
  std::unique_ptr<Loop> loop_;
};

extern BApplication* be_app;
