#include "server/base/memory_budget.h"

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

MemoryBudget::Outcome MemoryBudget::Acquire(MemoryUse use, int64 bytes, const std::atomic<bool>* stop) {
  if (bytes > Limit(use)) return Outcome::kTooLarge;
  const auto stopped = [stop] { return stop != nullptr && stop->load(); };
  BMutexLocker lock(mutex_);
  if (!Fits(use, bytes)) {
    if (use == MemoryUse::kThink) ++thinks_waiting_;
    released_.wait(lock.UniqueLock(), [&]() REQUIRES(mutex_) { return stopped() || Fits(use, bytes); });
    if (use == MemoryUse::kThink) {
      --thinks_waiting_;
      released_.notify_all();  // learns held back by this think may fit now
    }
  }
  // A stop seen with the memory free still takes nothing: the request is not served.
  if (stopped()) return Outcome::kStopped;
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
  }
  released_.notify_all();
}

int64 MemoryBudget::In_Use() const {
  BMutexLocker lock(mutex_);
  return in_use_;
}

MemoryReservation::~MemoryReservation() {
  if (budget_ != nullptr) budget_->Release(use_, bytes_);
}

bool MemoryReservation::Acquire(MemoryBudget* budget, MemoryUse use, int64 bytes, std::string* refusal) {
  return Acquire(budget, use, bytes, nullptr, refusal) == MemoryBudget::Outcome::kTaken;
}

MemoryBudget::Outcome MemoryReservation::Acquire(MemoryBudget* budget, MemoryUse use, int64 bytes,
                                                 const std::atomic<bool>* stop, std::string* refusal) {
  const MemoryBudget::Outcome outcome = budget->Acquire(use, bytes, stop);
  if (outcome == MemoryBudget::Outcome::kTooLarge) {
    const bool learn = use == MemoryUse::kLearn;
    *refusal = protocol::Network_Too_Large_Text(learn, std::to_string(Bytes_To_Mib(bytes)),
                                                std::to_string(budget->Limit(use) / (1024 * 1024)));
  }
  if (outcome != MemoryBudget::Outcome::kTaken) return outcome;
  budget_ = budget;
  use_ = use;
  bytes_ = bytes;
  return outcome;
}
