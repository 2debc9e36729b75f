/*
 * Runs a fixed set of threads that share one queue and loop until Take returns null. Start records
 * each running thread; Stop closes the queue and joins them. Threads hold a raw pointer to the
 * pool, so it must outlive them: destroy it only after Stop returns 0.
 */
#include "server/work/worker_pool.h"

#include <algorithm>
#include <utility>

#include "platform/errors.h"
#include "platform/messenger.h"
#include "server/base/request_log.h"

WorkerPool::WorkerPool(const char* kind, WorkQueue* queue, Serve serve, Claim claim)
    : kind_(kind), queue_(queue), serve_(std::move(serve)), claim_(std::move(claim)) {}

int32 WorkerPool::Worker_Main(void* data) {
  WorkerPool* pool = static_cast<WorkerPool*>(data);
  const status_t opened = open_thread_bus_connection();
  if (opened != B_OK) {
    // The worker still serves: its first reply tries to open the connection again.
    Log_Line("a " + pool->kind_ + " worker has no bus connection yet: " + strerror_status(opened), LogPriority::kError);
  }
  const void* tag = nullptr;
  while (std::unique_ptr<BMessage> request = pool->queue_->Take(pool->claim_, &tag)) {
    pool->serve_(std::move(request), tag);
    pool->queue_->Finished();
  }
  return 0;
}

int32 WorkerPool::Start(int32 workers) {
  for (int32 i = 0; i < workers; ++i) {
    const std::string name = kind_ + "-worker-" + std::to_string(i + 1);
    const thread_id thread = spawn_thread(Worker_Main, name.c_str(), B_NORMAL_PRIORITY, this);
    if (thread < 0 || resume_thread(thread) != B_OK) {
      Log_Line("cannot start " + name + ": " + strerror_status(thread < 0 ? thread : B_ERROR), LogPriority::kError);
      // A failed worker leaves a gap: if the second of three fails, workers 1 and 3 run and Start
      // returns 2.
      continue;
    }
    threads_.push_back(thread);
  }
  return int32(threads_.size());
}

int32 WorkerPool::Stop(bigtime_t wait, std::vector<std::unique_ptr<BMessage>>* dropped) {
  // The last request may finish just after the wait times out; at least 1 is returned because 0
  // means the threads were joined.
  if (queue_->Close(dropped) > 0 && !queue_->Wait_Until_Idle(wait)) return std::max(queue_->In_Work(), int32(1));
  for (thread_id thread : threads_) {
    status_t exit_value = B_OK;
    wait_for_thread(thread, &exit_value);
  }
  threads_.clear();
  return 0;
}
