#include "platform/bus_loop.h"

#include <unistd.h>

#include <utility>

namespace platform_internal {

BusOutbox::BusOutbox(BusLoop* loop, int wake_fd) : loop_(loop), wake_fd_(wake_fd) {}

status_t BusOutbox::Post(Task task) {
  if (OnLoopThread()) {
    BusLoop* loop = nullptr;
    {
      BMutexLocker lock(mutex_);
      if (closed_) return B_NO_INIT;
      loop = loop_;
    }
    task(*loop);
    return B_OK;
  }
  BMutexLocker lock(mutex_);
  if (closed_) return B_NO_INIT;
  tasks_.push_back(std::move(task));
  // Under the lock: Close cannot run in between, so the descriptor is still the application's.
  uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof one);
  (void)ignored;
  return B_OK;
}

void BusOutbox::Drain() {
  for (;;) {
    Task task;
    BusLoop* loop = nullptr;
    {
      BMutexLocker lock(mutex_);
      if (closed_ || tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      loop = loop_;
    }
    task(*loop);
  }
}

void BusOutbox::Close() {
  std::deque<Task> dropped;
  {
    BMutexLocker lock(mutex_);
    closed_ = true;
    loop_ = nullptr;
    wake_fd_ = -1;
    dropped.swap(tasks_);
  }
  // Destroyed outside the lock: a task's captures may post again (and be refused).
}

}  // namespace platform_internal
