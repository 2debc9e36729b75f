#include "server/base/memory_budget.h"

#include <chrono>
#include <utility>

#include "platform/os.h"
#include "protocol/protocol.h"
#include "server/base/server_limits.h"

MemoryBudget::MemoryBudget(int64 total_bytes, int32 learn_share_percent)
    : total_(total_bytes), learn_limit_(total_bytes * learn_share_percent / 100) {}

int64 MemoryBudget::Limit(MemoryUse use) const { return use == MemoryUse::kLearn ? learn_limit_ : total_; }

bool MemoryBudget::Fits(MemoryUse use, int64 bytes) const {
  if (in_use_ + bytes > total_) return false;
  if (use == MemoryUse::kThink) return true;
  return thinks_waiting_ == 0 && learns_in_use_ + bytes <= learn_limit_;
}

bool MemoryBudget::Acquire(MemoryUse use, int64 bytes) { return Acquire(use, bytes, nullptr) == Outcome::kTaken; }

void MemoryBudget::Ask_Kept_Back(int64 bytes, BMutexLocker& lock) {
  // Kept memory helps only a request that lacks room in the whole budget, not one held back by the learns'
  // share or by a waiting think.
  const int64 lacking = in_use_ + bytes - total_;
  if (kept_ == 0 || lacking <= 0 || !give_back_) return;
  const std::function<void(int64)> give_back = give_back_;
  lock.UniqueLock().unlock();
  give_back(lacking);
  lock.UniqueLock().lock();
}

MemoryBudget::Outcome MemoryBudget::Acquire(MemoryUse use, int64 bytes, const std::atomic<bool>* stop,
                                            bigtime_t deadline) {
  if (bytes > Limit(use)) return Outcome::kTooLarge;
  const auto stopped = [stop] { return stop != nullptr && stop->load(); };
  bool timed_out = false;
  BMutexLocker lock(mutex_);
  if (!Fits(use, bytes)) {
    if (use == MemoryUse::kThink) ++thinks_waiting_;
    ++waiting_;  // from now on nothing more is kept ahead of this request
    while (!stopped() && !Fits(use, bytes)) {
      const bigtime_t now = system_time();
      if (deadline != B_INFINITE_TIMEOUT && now >= deadline) {
        timed_out = true;
        break;
      }
      const uint64 releases = releases_;
      Ask_Kept_Back(bytes, lock);
      // Memory given back while the lock was let go (by the keeper or a request) is looked at before waiting.
      if (releases_ != releases) continue;
      if (deadline == B_INFINITE_TIMEOUT) {
        released_.wait(lock.UniqueLock());
      } else {
        released_.wait_for(lock.UniqueLock(), std::chrono::microseconds(deadline - now));
      }
    }
    --waiting_;
    if (use == MemoryUse::kThink) {
      --thinks_waiting_;
      released_.notify_all();  // learns held back by this think may fit now
    }
  }
  // A stop seen with the memory free still takes nothing: the request is not served.
  if (stopped()) return Outcome::kStopped;
  if (timed_out) return Outcome::kTimedOut;
  in_use_ += bytes;
  if (use == MemoryUse::kLearn) learns_in_use_ += bytes;
  return Outcome::kTaken;
}

void MemoryBudget::Wake() {
  // Under the mutex, so that a waiter that has just read its flag as false is already waiting.
  BMutexLocker lock(mutex_);
  released_.notify_all();
}

void MemoryBudget::Release(MemoryUse use, int64 bytes) {
  {
    BMutexLocker lock(mutex_);
    in_use_ -= bytes;
    if (use == MemoryUse::kLearn) learns_in_use_ -= bytes;
    ++releases_;
  }
  released_.notify_all();
}

int64 MemoryBudget::In_Use() const {
  BMutexLocker lock(mutex_);
  return in_use_;
}

bool MemoryBudget::Try_Keep(int64 bytes, bool ahead_of_waiters) {
  BMutexLocker lock(mutex_);
  if (in_use_ + bytes > total_ || (!ahead_of_waiters && waiting_ > 0)) return false;
  in_use_ += bytes;
  kept_ += bytes;
  return true;
}

void MemoryBudget::Release_Kept(int64 bytes) {
  {
    BMutexLocker lock(mutex_);
    in_use_ -= bytes;
    kept_ -= bytes;
    ++releases_;
  }
  released_.notify_all();
}

int64 MemoryBudget::Kept() const {
  BMutexLocker lock(mutex_);
  return kept_;
}

void MemoryBudget::Set_Give_Back(std::function<void(int64 bytes)> give_back) {
  BMutexLocker lock(mutex_);
  give_back_ = std::move(give_back);
}

MemoryReservation::~MemoryReservation() {
  if (budget_ != nullptr) budget_->Release(use_, bytes_);
}

bool MemoryReservation::Acquire(MemoryBudget* budget, MemoryUse use, int64 bytes, std::string* refusal) {
  return Acquire(budget, use, bytes, nullptr, refusal) == MemoryBudget::Outcome::kTaken;
}

namespace {

std::string Too_Large_Text(const MemoryBudget& budget, MemoryUse use, int64 bytes) {
  return protocol::Network_Too_Large_Text(use == MemoryUse::kLearn, std::to_string(Bytes_To_Mib(bytes)),
                                          std::to_string(budget.Limit(use) / (1024 * 1024)));
}

}  // namespace

MemoryBudget::Outcome MemoryReservation::Acquire(MemoryBudget* budget, MemoryUse use, int64 bytes,
                                                 const std::atomic<bool>* stop, std::string* refusal) {
  const MemoryBudget::Outcome outcome = budget->Acquire(use, bytes, stop);
  if (outcome == MemoryBudget::Outcome::kTooLarge) *refusal = Too_Large_Text(*budget, use, bytes);
  if (outcome != MemoryBudget::Outcome::kTaken) return outcome;
  budget_ = budget;
  use_ = use;
  bytes_ = bytes;
  return outcome;
}

MemoryBudget::Outcome MemoryReservation::Grow(int64 bytes, const std::atomic<bool>* stop, std::string* refusal,
                                              bigtime_t deadline) {
  // The whole is weighed against the kind's limit, so that a learn that grows is refused exactly when one
  // asking for the whole at once would be.
  if (bytes_ + bytes > budget_->Limit(use_)) {
    *refusal = Too_Large_Text(*budget_, use_, bytes_ + bytes);
    return MemoryBudget::Outcome::kTooLarge;
  }
  const MemoryBudget::Outcome outcome = budget_->Acquire(use_, bytes, stop, deadline);
  if (outcome == MemoryBudget::Outcome::kTaken) bytes_ += bytes;
  return outcome;
}
