// WorkerPool: a fixed set of worker threads, made once at start and reused, that serve the requests of one
// WorkQueue.
//
// Each worker first opens its own bus connection (platform/messenger.h), before it takes any work, so that
// its replies go out on a connection that exists before the work starts; then it takes requests from the
// queue one at a time and hands each to the pool's `serve`. The pool knows nothing of what it serves: its
// owner gives it `serve` and `claim`, which is called with each request as it is taken, under the queue's
// lock (the learn pool claims the learn in the registry of running learns there, so that a cancel never
// misses it between the queue and its registration). Stop closes the queue; it waits, a bounded time, for
// the requests in work to finish, and when none is in work any more it also waits for every worker to end.
//
// Thread rules: made, started and stopped on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/os.h"
#include "server/work/work_queue.h"

class WorkerPool {
 public:
  // What a worker does with a request it has taken: serves it on the worker's thread (the request is the
  // function's; no exception may leave it). `tag` is the one it was queued with (WorkQueue::Push).
  using Serve = std::function<void(std::unique_ptr<BMessage> request, const void* tag)>;
  // Called with a request under the queue's lock as it is taken (WorkQueue::Take).
  using Claim = std::function<void(const BMessage& request)>;

  // `kind` ("learn" or "think") names the threads and the log lines; `queue` must outlive the pool; `claim`
  // may be null.
  WorkerPool(const char* kind, WorkQueue* queue, Serve serve, Claim claim = nullptr);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `workers` threads. Returns how many started (a thread the system refuses is logged).
  int32 Start(int32 workers);
  // Closes the queue (the requests still waiting go into *dropped when it is not null) and waits at most
  // `wait` microseconds for the requests in work to finish. Returns the requests still in work; when there
  // are none, every worker has ended.
  int32 Stop(bigtime_t wait = 0, std::vector<std::unique_ptr<BMessage>>* dropped = nullptr);

 private:
  static int32 Worker_Main(void* pool);

  std::string kind_;
  WorkQueue* queue_;
  const Serve serve_;
  const Claim claim_;
  std::vector<thread_id> threads_;
};
