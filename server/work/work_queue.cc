/*
 * Holds waiting requests in one line per signature and hands them to workers in turn, all under
 * one mutex. Push appends to a line and wakes the newest idle taker; Take serves the signature at
 * the front of `turn_` and puts it at the back if its line still has requests. A signature is in
 * `turn_` exactly once while it has a line, and Push, Take, Remove_Waiting and Close each keep the
 * two in step with the counts. A worker calls Finished after each request taken, which is what
 * Wait_Until_Idle waits for.
 */
#include "server/work/work_queue.h"

#include <chrono>
#include <utility>

#include "protocol/protocol.h"
#include "server/base/memory_budget.h"

WorkQueue::WorkQueue(int32 max_requests, int64 max_bytes) : max_requests_(max_requests), max_bytes_(max_bytes) {}

bool WorkQueue::Push(std::unique_ptr<BMessage>& request, const std::string& signature, int64 bytes,
                     std::string* refusal, const void* tag) {
  {
    BMutexLocker lock(mutex_);
    if (closed_) {
      *refusal = std::string(protocol::kErrServerBusy) + ": the server is quitting";
      return false;
    }
    if (waiting_ >= max_requests_) {
      *refusal = std::string(protocol::kErrServerBusy) + ": " + std::to_string(waiting_) + " requests are waiting";
      return false;
    }
    // A request larger than the whole bound still gets in alone, so that no request is refused for ever.
    if (waiting_ > 0 && waiting_bytes_ + bytes > max_bytes_) {
      *refusal = std::string(protocol::kErrServerBusy) + ": the " + std::to_string(waiting_) +
                 " requests waiting hold " + std::to_string(Bytes_To_Mib(waiting_bytes_)) + " MiB";
      return false;
    }
    // Everything that may fail to allocate comes before the request moves in: when memory runs out the queue
    // is as it was and the request still the caller's, to be answered.
    const auto [at, new_line] = lines_.try_emplace(signature);
    std::deque<Waiting_Request>& line = at->second;
    try {
      // Only a line just made is empty here, so a signature that already has its turn is not
      // entered twice.
      if (line.empty()) turn_.push_back(signature);
      try {
        line.push_back(Waiting_Request{nullptr, bytes, tag});
      } catch (...) {
        // An empty line means the turn was entered by this call, so only then is it taken back.
        if (line.empty()) turn_.pop_back();
        throw;
      }
    } catch (...) {
      if (line.empty()) lines_.erase(at);
      throw;
    }
    // Moving the pointer cannot throw, so from here on the request and the counts change together.
    line.back().message = std::move(request);
    ++waiting_;
    waiting_bytes_ += bytes;
    Wake_Last_Idle();
  }
  return true;
}

// Takes the taker off the stack itself rather than leaving that to the woken thread, so two Pushes
// in a row wake two different takers.
void WorkQueue::Wake_Last_Idle() {
  Idle_Taker* taker = idle_top_;
  if (taker == nullptr) return;
  idle_top_ = taker->below;
  --idle_;
  taker->woken = true;
  // Under the lock: the taker, on its Take's stack, is gone once the lock lets its wait return.
  taker->wake.notify_one();
}

std::unique_ptr<BMessage> WorkQueue::Take(const std::function<void(const BMessage&)>& taken, const void** tag) {
  BMutexLocker lock(mutex_);
  // A taker woken may find the request taken by a worker that came in meanwhile; it then waits again, on top.
  while (!closed_ && waiting_ == 0) {
    Idle_Taker self;
    self.below = idle_top_;
    idle_top_ = &self;
    ++idle_;
    // Waits for `woken`, not for a request: a spurious wake must not end the wait while the stack
    // still points to `self`.
    self.wake.wait(lock.UniqueLock(), [this, &self]() REQUIRES(mutex_) { return closed_ || self.woken; });
  }
  if (closed_) return nullptr;
  // If A has three requests and B then queues one, the turn gives A, B, A, A.
  const std::string signature = std::move(turn_.front());
  turn_.pop_front();
  auto line = lines_.find(signature);
  Waiting_Request next = std::move(line->second.front());
  line->second.pop_front();
  if (line->second.empty()) {
    lines_.erase(line);
  } else {
    turn_.push_back(signature);
  }
  --waiting_;
  waiting_bytes_ -= next.bytes;
  ++in_work_;
  // Called after the request has left its line but before the lock is released, so no other call
  // on the queue can see the state in between.
  if (taken) taken(*next.message);
  if (tag != nullptr) *tag = next.tag;
  return std::move(next.message);
}

void WorkQueue::Finished() {
  {
    BMutexLocker lock(mutex_);
    --in_work_;
  }
  finished_.notify_all();
}

int32 WorkQueue::Close(std::vector<std::unique_ptr<BMessage>>* dropped) {
  // Swapped with the queue's lines, so that messages nobody wants back are destroyed after the
  // lock is released.
  std::map<std::string, std::deque<Waiting_Request>> lines;
  int32 in_work = 0;
  {
    BMutexLocker lock(mutex_);
    // Set before the takers are woken, so each finds the queue closed and returns null. Requests
    // in work are left alone and still need their Finished.
    closed_ = true;
    lines.swap(lines_);
    turn_.clear();
    waiting_ = 0;
    waiting_bytes_ = 0;
    in_work = in_work_;
    while (idle_top_ != nullptr) Wake_Last_Idle();
  }
  if (dropped != nullptr) {
    for (auto& [signature, line] : lines) {
      for (Waiting_Request& waiting : line) dropped->push_back(std::move(waiting.message));
    }
  }
  return in_work;
}

std::vector<std::unique_ptr<BMessage>> WorkQueue::Remove_Waiting(const std::string& signature,
                                                                 const std::function<bool(const BMessage&)>& which,
                                                                 const std::function<void()>& then) {
  std::vector<std::unique_ptr<BMessage>> removed;
  BMutexLocker lock(mutex_);
  Remove_Waiting_Locked(signature, which, &removed);
  // Runs even when nothing was removed, since the request looked for may already have been taken.
  if (then) then();
  return removed;
}

void WorkQueue::Remove_Waiting_Locked(const std::string& signature, const std::function<bool(const BMessage&)>& which,
                                      std::vector<std::unique_ptr<BMessage>>* removed) {
  auto line = lines_.find(signature);
  if (line == lines_.end()) return;
  std::deque<Waiting_Request> kept;
  for (Waiting_Request& waiting : line->second) {
    if (!which(*waiting.message)) {
      kept.push_back(std::move(waiting));
      continue;
    }
    --waiting_;
    waiting_bytes_ -= waiting.bytes;
    removed->push_back(std::move(waiting.message));
  }
  if (kept.empty()) {
    lines_.erase(line);
    // Take looks up the line of the front signature without checking that it exists, so a
    // signature must leave the turn along with its line.
    std::erase(turn_, signature);
  } else {
    line->second.swap(kept);
  }
}

// Looks only at requests in work; those still waiting in line do not hold it up.
bool WorkQueue::Wait_Until_Idle(bigtime_t timeout) {
  BMutexLocker lock(mutex_);
  return finished_.wait_for(lock.UniqueLock(), std::chrono::microseconds(timeout),
                            [this]() REQUIRES(mutex_) { return in_work_ == 0; });
}

int32 WorkQueue::Waiting() const {
  BMutexLocker lock(mutex_);
  return waiting_;
}

int32 WorkQueue::In_Work() const {
  BMutexLocker lock(mutex_);
  return in_work_;
}

int32 WorkQueue::Idle() const {
  BMutexLocker lock(mutex_);
  // A taker leaves this count when it is woken, which may be before its Take has gone on.
  return idle_;
}
