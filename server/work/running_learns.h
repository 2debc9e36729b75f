// RunningLearns: the learns being served right now, so that a cancel request ('cncl') can stop them, a
// status request ('stat') can show them, and a quitting server can stop them all.
//
// A learn worker claims its learn (Claim) in the same step in which it takes the request from the queue, under
// the queue's lock, so that a cancel, which looks at the queue and then at the registry under that lock too,
// finds every learn in one or the other. The learn's LearnRegistration then takes over the entry its thread
// claimed, with any stop already set; it gives the pattern count once the request is read and its pass and
// learned count after each pass, and hands its stop flag to Train_Network (server/work/training_loop.h), which reads
// it before every pattern, and to the memory budget while it waits for memory (Wait_For_Memory). Cancel and
// Stop_All set the flags, record why (the text the learn's client gets) and wake a learn waiting for memory;
// the learn then ends at the end of its current pattern (or its wait), looks at Stopped() again just before it
// would store, and stores nothing once it is set.
//
// Thread rules: any thread may call every function. Claim, Drop_Claim and a LearnRegistration are called on
// the learn's worker thread.
#pragma once

#include <atomic>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/support_defs.h"
#include "server/base/memory_budget.h"

// What a status request shows of one running learn.
struct RunningLearnView {
  std::string signature;
  std::optional<std::string> request_token;
  int32 pass = 0;     // complete passes so far
  int32 learned = 0;  // patterns learned in the last of them
  int32 patterns = 0;
  double seconds = 0.0;  // since the learn was registered
};

class RunningLearns {
 public:
  // One learn in the registry.
  struct Entry {
    std::string signature;
    std::optional<std::string> request_token;
    bigtime_t start = 0;
    std::atomic<int32> patterns{0};
    std::atomic<int32> pass{0};
    std::atomic<int32> learned{0};
    std::atomic<bool> stop{false};
    const char* stop_text = nullptr;  // set, under the registry's mutex, before `stop`; the first reason stays
    std::thread::id claimed_by;       // the worker that claimed it, until its registration takes it over
    MemoryBudget* waiting_on = nullptr;  // the budget it waits for memory of, woken when it is stopped
  };

  // Stops the learns of `signature` (only the one whose token is `request_token`, when it is not null) with
  // the text protocol::kErrTrainingCancelled. Returns how many it stopped (a learn stopped already is not
  // counted again).
  int32 Cancel(const std::string& signature, const char* request_token);
  // Stops every learn with `text`; every learn registered later is stopped from the start with it too.
  // Returns how many it stopped.
  int32 Stop_All(const char* text);
  // The learns running now, oldest first.
  std::vector<RunningLearnView> Snapshot() const;

  // Registers the learn of `signature` and `request_token` (may be null) that the calling thread is taking
  // from the queue, to be taken over by the next LearnRegistration made on this thread with the same
  // signature and token. A claim of this thread not taken over yet is dropped first.
  void Claim(const std::string& signature, const char* request_token);
  // Drops the claim of the calling thread that no registration took over (its request was answered without
  // being served as a learn), if there is one.
  void Drop_Claim();

 private:
  friend class LearnRegistration;
  // Stops `entry` with `text` unless it is stopped already.
  bool Stop_Locked(Entry& entry, const char* text) REQUIRES(mutex_);
  // A new entry at the end, stopped at once when the server quits.
  std::list<Entry>::iterator Add_Locked(const std::string& signature, const char* request_token) REQUIRES(mutex_);
  // The calling thread's claim.
  std::list<Entry>::iterator Claim_Of_This_Thread() REQUIRES(mutex_);

  mutable BMutex mutex_;
  std::list<Entry> entries_ GUARDED_BY(mutex_);
  const char* stop_all_text_ GUARDED_BY(mutex_) = nullptr;  // set once the server quits
};

// A learn's place in the registry, from its construction to its destruction.
class LearnRegistration {
 public:
  // `request_token` may be null. Takes over this thread's claim when it is of the same signature and token.
  LearnRegistration(RunningLearns* registry, const std::string& signature, const char* request_token);
  ~LearnRegistration();
  LearnRegistration(const LearnRegistration&) = delete;
  LearnRegistration& operator=(const LearnRegistration&) = delete;

  void Set_Patterns(int32 patterns) { entry_->patterns = patterns; }
  void After_Pass(int32 pass, int32 learned);
  // The flag Train_Network reads.
  const std::atomic<bool>* Stop_Flag() const { return &entry_->stop; }
  bool Stopped() const { return entry_->stop.load(); }
  // Why it was stopped (the client's error text). REQUIRES: Stopped().
  const char* Stop_Text() const;
  // Acquires `bytes` of `budget` for *memory as a learn, waiting until they fit or the learn is stopped
  // (MemoryReservation::Acquire with the stop flag): kTooLarge sets *refusal; kStopped takes nothing.
  MemoryBudget::Outcome Wait_For_Memory(MemoryReservation* memory, MemoryBudget* budget, int64 bytes,
                                        std::string* refusal);
  // Takes `bytes` more for *memory, which holds the learn's memory already, as Wait_For_Memory waits
  // (MemoryReservation::Grow with the stop flag), but no longer than until `deadline` (system_time(); the
  // learn's training bound): kTooLarge sets *refusal for the whole.
  MemoryBudget::Outcome Wait_For_More_Memory(MemoryReservation* memory, MemoryBudget* budget, int64 bytes,
                                             bigtime_t deadline, std::string* refusal);

 private:
  // `take` (Acquire or Grow) with the learn marked as waiting on `budget`, so that a stop wakes it.
  template <typename Take>
  MemoryBudget::Outcome Waiting_On(MemoryBudget* budget, const Take& take);

  RunningLearns* registry_;
  std::list<RunningLearns::Entry>::iterator entry_;
};
