// WorkerPool: a fixed set of worker threads, made once at start and reused, that serve the requests of one
// WorkQueue.
//
// Each worker first opens its own bus connection (platform/messenger.h), before it takes any work, so that
// its replies go out on a connection that exists before the work starts; then it takes requests from the
// queue one at a time and serves each through its row of the request table (Serve_Request,
// server/request_table.h). A learn is claimed in the registry of running learns as it is taken
// (RunningLearns::Claim), so that a cancel never misses it between the queue and its registration. Stop closes the queue; it waits, a bounded time, for the requests in work to
// finish, and when none is in work any more it also waits for every worker to end.
//
// Thread rules: made, started and stopped on the main thread.
#pragma once

#include <string>
#include <vector>

#include "platform/os.h"
#include "server/work_queue.h"

class WorkerPool {
 public:
  // `kind` ("learn" or "think") names the threads and the log lines; `queue` must outlive the pool.
  WorkerPool(const char* kind, WorkQueue* queue);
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
  std::vector<thread_id> threads_;
};
