// MemoryBudget: the memory that the requests being served may hold at once, shared by the learn and think
// workers.
//
// A worker estimates what its request will take (server/base/memory_estimate.h) before it builds anything and
// acquires that much here; it gives it back when the request is done (MemoryReservation does both). A
// request larger than its kind may ever hold is refused at once; one that fits later waits until enough is
// released. Learns together hold at most their share of the budget (server_limits.learn_share_percent), so
// long trainings always leave room for thinks; and while a think waits for memory no learn takes any, so a
// stream of learns cannot keep a large think waiting for ever.
//
// A request that may be stopped while it waits (a cancelled learn, or any learn when the server quits) gives
// its stop flag to Acquire; whoever sets the flag calls Wake, and the wait ends at once, taking nothing. A
// learn whose training goes to the object path takes more for its reservation (MemoryReservation::Grow),
// weighed as a whole against the learns' share, waiting no longer than its training's time bound.
//
// The memory the server keeps between requests (the ledger of recent requests and their replies,
// server/requests/request_ledger.h) is held in the same budget: its keeper takes it with Try_Keep, at once or
// not at all, and it counts in In_Use like a request's. A request that must wait for memory while some is
// kept first asks the keeper to give back what the request lacks (Set_Give_Back).
//
// Thread rules: any thread may use the budget; Acquire blocks the calling thread while it waits. The budget
// calls the give-back function without holding its own lock, so the keeper may call Release_Kept from it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <string>

#include "platform/mutex.h"
#include "platform/support_defs.h"

enum class MemoryUse { kLearn, kThink };

class MemoryBudget {
 public:
  // `total_bytes` for all requests; learns together at most `learn_share_percent` of it.
  MemoryBudget(int64 total_bytes, int32 learn_share_percent);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // The most one request of the kind can ever hold: the learns' share for a learn, the whole budget for a
  // think.
  int64 Limit(MemoryUse use) const;
  enum class Outcome { kTaken, kTooLarge, kStopped, kTimedOut };
  // Takes `bytes` (>= 0) once they fit, waiting as long as needed. False at once, taking nothing, when they
  // are more than Limit(use).
  bool Acquire(MemoryUse use, int64 bytes);
  // Acquire that gives up once `stop` (may be null) reads true: the flag is read before the wait and each
  // time the waiter wakes (a release, or Wake); and, kTimedOut, once system_time() passes `deadline` while
  // the bytes do not fit. kTooLarge, kStopped and kTimedOut take nothing.
  Outcome Acquire(MemoryUse use, int64 bytes, const std::atomic<bool>* stop,
                  bigtime_t deadline = B_INFINITE_TIMEOUT);
  // Wakes every waiting Acquire so that it reads its stop flag again; call it after setting a flag.
  void Wake();
  // Gives back what an Acquire of the same kind took.
  void Release(MemoryUse use, int64 bytes);
  // What the requests being served and the memory kept hold now.
  int64 In_Use() const;

  // Takes `bytes` (>= 0) of kept memory when they fit beside what is in use now and, unless
  // `ahead_of_waiters`, no request waits for memory; never waits. True when taken.
  bool Try_Keep(int64 bytes, bool ahead_of_waiters);
  // Gives back what Try_Keep took.
  void Release_Kept(int64 bytes);
  // The kept memory held now.
  int64 Kept() const;
  // `give_back` (empty: none) is called by a request that waits for memory while some is kept, with the bytes
  // the request lacks; it gives back what it can of them through Release_Kept. Set it before requests are
  // served and clear it only once none is served any more.
  void Set_Give_Back(std::function<void(int64 bytes)> give_back);

 private:
  bool Fits(MemoryUse use, int64 bytes) const REQUIRES(mutex_);
  // With mutex_ held through `lock`, which it lets go meanwhile (and holds again when it returns): asks the
  // keeper for what a request of `bytes` lacks, when some is kept.
  void Ask_Kept_Back(int64 bytes, BMutexLocker& lock) REQUIRES(mutex_);

  const int64 total_;
  const int64 learn_limit_;
  mutable BMutex mutex_;
  std::condition_variable released_;
  int64 in_use_ GUARDED_BY(mutex_) = 0;  // kept_ included
  int64 learns_in_use_ GUARDED_BY(mutex_) = 0;
  int64 kept_ GUARDED_BY(mutex_) = 0;
  int32 thinks_waiting_ GUARDED_BY(mutex_) = 0;
  int32 waiting_ GUARDED_BY(mutex_) = 0;
  uint64 releases_ GUARDED_BY(mutex_) = 0;  // counts every Release and Release_Kept
  std::function<void(int64)> give_back_ GUARDED_BY(mutex_);
};

// What one request holds of a budget: acquired by Acquire, released by the destructor.
class MemoryReservation {
 public:
  MemoryReservation() = default;
  ~MemoryReservation();
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;

  // Acquires `bytes` of `budget` for this reservation (which must hold nothing yet), as MemoryBudget::Acquire;
  // when they can never fit, false with the error text for the client in *refusal ("Network too large: the
  // learn needs about N MiB, the memory budget for learns is M MiB").
  bool Acquire(MemoryBudget* budget, MemoryUse use, int64 bytes, std::string* refusal);
  // The same with a stop flag (MemoryBudget::Acquire with `stop`): kTooLarge sets *refusal as above.
  MemoryBudget::Outcome Acquire(MemoryBudget* budget, MemoryUse use, int64 bytes, const std::atomic<bool>* stop,
                                std::string* refusal);
  // Takes `bytes` (>= 0) more of the same budget for this reservation (which must hold some already), as
  // Acquire takes them: waiting until they fit, `stop` (may be null) reads true or `deadline` passes.
  // kTooLarge, taking nothing, when what it would then hold is more than the kind may ever hold, with
  // *refusal as above for that whole.
  MemoryBudget::Outcome Grow(int64 bytes, const std::atomic<bool>* stop, std::string* refusal,
                             bigtime_t deadline = B_INFINITE_TIMEOUT);
  // What it holds.
  int64 Bytes() const { return bytes_; }

 private:
  MemoryBudget* budget_ = nullptr;
  MemoryUse use_ = MemoryUse::kLearn;
  int64 bytes_ = 0;
};

// Bytes in `mib` MiB, and MiB in `bytes` rounded up, for options and texts.
inline constexpr int64 Mib_To_Bytes(int64 mib) { return mib * 1024 * 1024; }
inline constexpr int64 Bytes_To_Mib(int64 bytes) { return (bytes + 1024 * 1024 - 1) / (1024 * 1024); }
