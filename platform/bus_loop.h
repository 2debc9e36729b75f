// The part of an application's message loop that the typed bus kit (platform/bus_object.h) works through:
// its bus connection, the calls waiting for an answer, and the outbox by which other threads hand the loop
// what only it may send. Internal to the platform.
//
// An sd-bus connection is used by one thread at a time: the thread that made the application until Run
// starts, then the loop thread while Run runs. A worker that answers a call, sets a property or emits a signal
// therefore never touches the connection: it posts a task to the outbox, which wakes the loop (the
// application's wake eventfd), and the loop runs the task in its next round and sends. Posting never blocks
// on the loop. A task posted on the loop thread runs at once; one posted while no loop runs waits for the
// next Run.
//
// Ownership: the application owns its BusLoop; the outbox is shared with the calls and objects that post to
// it, so that a worker may still post (and be told B_NO_INIT) once the application is gone.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/bus_caller.h"
#include "platform/bus_value.h"
#include "platform/mutex.h"
#include "platform/support_defs.h"

class BApplication;
class BBusCall;

namespace platform_internal {

struct BusLoop;

class BusOutbox {
 public:
  using Task = std::function<void(BusLoop&)>;

  BusOutbox(BusLoop* loop, int wake_fd);
  BusOutbox(const BusOutbox&) = delete;
  BusOutbox& operator=(const BusOutbox&) = delete;

  // Any thread: runs `task` on the loop thread, now when called there, else in the loop's next round.
  // B_NO_INIT once the loop is closed (the task is dropped).
  status_t Post(Task task);
  // Loop thread: runs the tasks posted so far, in the order they were posted.
  void Drain();
  // Run marks its thread as the loop thread while it runs (std::thread::id() when it ends).
  void SetLoopThread(std::thread::id thread) { loop_thread_.store(thread); }
  bool OnLoopThread() const { return loop_thread_.load() == std::this_thread::get_id(); }
  // True on the thread that may use the connection now: the loop thread, or any thread while no loop runs.
  bool MayUseConnection() const {
    std::thread::id running = loop_thread_.load();
    return running == std::thread::id() || running == std::this_thread::get_id();
  }
  // As the application goes: later posts fail and the tasks still queued are dropped.
  void Close();

 private:
  BMutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
  BusLoop* loop_ GUARDED_BY(mutex_);           // valid until closed
  int wake_fd_ GUARDED_BY(mutex_);             // the application's; written only while not closed
  std::deque<Task> tasks_ GUARDED_BY(mutex_);
  std::atomic<std::thread::id> loop_thread_{};
};

struct BusLoop {
  sd_bus* bus = nullptr;  // the application's connection; owned by the application
  std::shared_ptr<BusOutbox> outbox;
  // Received calls that have not been answered, by the id their BBusCall carries. Loop thread only; the
  // references are released when the call is answered or the loop goes.
  std::unordered_map<uint64, sd_bus_message*> calls;
  uint64 next_call = 1;
  // The callers the daemon has vouched for, by unique name (loop thread only). A unique name is one
  // connection for the daemon's life and is never given again, and a connection's user and process do not
  // change, so an entry never goes stale; the map is emptied when it reaches kMaxKnownCallers.
  static constexpr size_t kMaxKnownCallers = 4096;
  std::unordered_map<std::string, bus_caller_info> known_callers;
  // Calls whose caller's credentials have been asked of the daemon and not answered yet (loop thread only).
  int caller_questions = 0;
  // An exception thrown by a hook while sd-bus called the kit: thrown again by Run once sd-bus has returned.
  std::exception_ptr hook_exception;
};

// The typed part of an application's loop; nullptr when the application did not initialise.
BusLoop* bus_loop_of(BApplication* app);

// Loop thread. Keeps a reference to the received call `m` in loop.calls until it is answered; its id.
uint64 keep_bus_call(BusLoop& loop, sd_bus_message* m);
// Loop thread. The handle of the kept call `id`, whose results must spell `out_signature`.
std::shared_ptr<BBusCall> make_bus_call(BusLoop& loop, uint64 id, std::vector<BBusValue> arguments,
                                        const char* out_signature);
// Loop thread, before the hook sees the call: who sent it (platform/bus_call.h, GetCallerInfo).
void set_bus_caller(BBusCall* call, status_t status, bus_caller_info info, std::string why);

}  // namespace platform_internal
