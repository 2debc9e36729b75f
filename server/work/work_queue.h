// WorkQueue: the requests of one kind (learn or think) waiting for a worker of their pool.
//
// Each client signature has a first-in first-out line of its own, and Take serves the lines in turn: the
// signature served last goes to the back of the turn, so one client's thousand requests hold back another
// client's first by at most one request. The queue is bounded both in requests and in the bytes the
// waiting messages hold; Push refuses (with the text for the client) what would pass either bound, and
// nothing else. Close ends the waiting: Take then gives nothing more, and later Pushes are refused.
// The queue also counts the requests taken and not finished yet (its workers call Finished). Requests still
// waiting can be taken out (Remove_Waiting, for a cancel) or handed back at Close, so their clients hear why.
//
// A request pushed while workers wait goes to the one that began to wait last (last in, first out among the
// waiting Takes): the worker that finished most recently still has its caches, and its catalogue connection,
// warm, and the ones that wait longest stay asleep.
//
// Thread rules: any thread may call every function; Take blocks the calling thread while the queue is empty.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/message.h"
#include "platform/mutex.h"

class WorkQueue {
 public:
  // At most `max_requests` waiting, holding at most `max_bytes` together.
  WorkQueue(int32 max_requests, int64 max_bytes);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues `request` (counted as `bytes`) in the line of `signature`. False, with the refusal text of the
  // 'boko' reply in *refusal and the request left with the caller, when the queue is full or closed.
  // `tag` (may be null) is the queuer's own note on the request (the admission's row of the request table),
  // given back by Take and never read here.
  bool Push(std::unique_ptr<BMessage>& request, const std::string& signature, int64 bytes, std::string* refusal,
            const void* tag = nullptr);
  // Waits for a request and takes the oldest one of the signature whose turn it is; it counts as in work
  // until Finished. Null once the queue is closed. `taken` (may be null) is called with the request under
  // the queue's lock, so that a Remove_Waiting finds the request either still waiting or past `taken`.
  // *tag (when `tag` is not null) gets the request's tag.
  std::unique_ptr<BMessage> Take(const std::function<void(const BMessage&)>& taken = nullptr,
                                 const void** tag = nullptr);
  // Ends the work of one request taken.
  void Finished();
  // Refuses every later Push and wakes every Take (which then gives null); requests still waiting are
  // dropped, or moved into *dropped when it is not null (oldest first within each signature). Returns the
  // number of requests in work at that moment.
  int32 Close(std::vector<std::unique_ptr<BMessage>>* dropped = nullptr);
  // Takes out of the queue every waiting request of `signature` for which `which` is true, and gives them
  // back oldest first; they are neither served nor counted in work. `then` (may be null) is called after the
  // removal under the queue's lock, so that no request is taken in between (see Take).
  std::vector<std::unique_ptr<BMessage>> Remove_Waiting(const std::string& signature,
                                                        const std::function<bool(const BMessage&)>& which,
                                                        const std::function<void()>& then = nullptr);
  // Waits until no request is in work or `timeout` (microseconds) has passed. True when none is.
  bool Wait_Until_Idle(bigtime_t timeout);

  int32 Waiting() const;
  int32 In_Work() const;
  // The Takes waiting for a request.
  int32 Idle() const;

 private:
  struct Waiting_Request {
    std::unique_ptr<BMessage> message;
    int64 bytes;
    const void* tag;
  };

  // A Take waiting for a request, on the stack of idle takers while it waits.
  struct Idle_Taker {
    std::condition_variable wake;
    bool woken = false;           // guarded by the queue's mutex_: taken off the stack by a Push or Close
    Idle_Taker* below = nullptr;  // guarded by the queue's mutex_: the one that began to wait before
  };

  // Wakes the taker that began to wait last, if any.
  void Wake_Last_Idle() REQUIRES(mutex_);
  // Remove_Waiting's removal.
  void Remove_Waiting_Locked(const std::string& signature, const std::function<bool(const BMessage&)>& which,
                             std::vector<std::unique_ptr<BMessage>>* removed) REQUIRES(mutex_);

  const int32 max_requests_;
  const int64 max_bytes_;
  mutable BMutex mutex_;
  std::condition_variable finished_;  // a request in work was finished
  std::map<std::string, std::deque<Waiting_Request>> lines_ GUARDED_BY(mutex_);  // by signature; no line is empty
  std::deque<std::string> turn_ GUARDED_BY(mutex_);                               // signatures with a line, next first
  int32 waiting_ GUARDED_BY(mutex_) = 0;
  int64 waiting_bytes_ GUARDED_BY(mutex_) = 0;
  int32 in_work_ GUARDED_BY(mutex_) = 0;
  Idle_Taker* idle_top_ GUARDED_BY(mutex_) = nullptr;  // the taker that began to wait last
  int32 idle_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
};
