/*
 * Keeps a list of learns, with their progress and stop flags, that other threads can view and
 * stop. A thread may first claim an entry for a learn; the LearnRegistration it then makes takes
 * that entry over, or adds a new one, and erases it when destroyed. The mutex guards the list and
 * the stop texts, while the stop flag and the progress numbers are atomics that the training side
 * uses without it.
 */
#include "server/work/running_learns.h"

#include "platform/os.h"
#include "protocol/protocol.h"

bool RunningLearns::Stop_Locked(Entry& entry, const char* text) {
  // The first stop wins: a later one neither changes the text nor is counted.
  if (entry.stop.load()) return false;
  entry.stop_text = text;
  entry.stop.store(true);
  // A learn waiting for memory is not training, so it has to be woken to notice the flag.
  if (entry.waiting_on != nullptr) entry.waiting_on->Wake();
  return true;
}

std::list<RunningLearns::Entry>::iterator RunningLearns::Add_Locked(const std::string& signature,
                                                                    const char* request_token) {
  // List iterators survive the adding and erasing of other entries, which lets a LearnRegistration
  // hold one for its whole life.
  auto entry = entries_.emplace(entries_.end());
  entry->signature = signature;
  if (request_token != nullptr) entry->request_token = request_token;
  entry->start = system_time();
  // A learn that arrives after Stop_All starts out stopped.
  if (stop_all_text_ != nullptr) Stop_Locked(*entry, stop_all_text_);
  return entry;
}

std::list<RunningLearns::Entry>::iterator RunningLearns::Claim_Of_This_Thread() {
  const std::thread::id self = std::this_thread::get_id();
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    if (entry->claimed_by == self) return entry;
  }
  return entries_.end();
}

void RunningLearns::Claim(const std::string& signature, const char* request_token) {
  BMutexLocker lock(mutex_);
  // Keeps a thread to one claim at most, so a leftover cannot be mistaken for the new one.
  if (auto stale = Claim_Of_This_Thread(); stale != entries_.end()) entries_.erase(stale);
  Add_Locked(signature, request_token)->claimed_by = std::this_thread::get_id();
}

void RunningLearns::Drop_Claim() {
  BMutexLocker lock(mutex_);
  if (auto claim = Claim_Of_This_Thread(); claim != entries_.end()) entries_.erase(claim);
}

int32 RunningLearns::Cancel(const std::string& signature, const char* request_token) {
  BMutexLocker lock(mutex_);
  int32 stopped = 0;
  for (Entry& entry : entries_) {
    if (entry.signature != signature) continue;
    // A null token selects all learns of the signature; with a token given, an entry that has none
    // does not match.
    if (request_token != nullptr && entry.request_token != request_token) continue;
    if (Stop_Locked(entry, protocol::kErrTrainingCancelled)) ++stopped;
  }
  return stopped;
}

int32 RunningLearns::Stop_All(const char* text) {
  BMutexLocker lock(mutex_);
  // Kept for learns added later. Only the pointer is stored, so the text must outlive its use
  // here.
  if (stop_all_text_ == nullptr) stop_all_text_ = text;
  int32 stopped = 0;
  for (Entry& entry : entries_) {
    if (Stop_Locked(entry, text)) ++stopped;
  }
  return stopped;
}

std::vector<RunningLearnView> RunningLearns::Snapshot() const {
  BMutexLocker lock(mutex_);
  const bigtime_t now = system_time();
  std::vector<RunningLearnView> views;
  for (const Entry& entry : entries_) {
    // The progress numbers are loaded one by one while training goes on, so they may stem from
    // different passes. Times are in microseconds: 2,500,000 gives 2.5 seconds.
    views.push_back({entry.signature, entry.request_token, entry.pass.load(), entry.learned.load(),
                     entry.patterns.load(), double(now - entry.start) / 1e6});
  }
  return views;
}

LearnRegistration::LearnRegistration(RunningLearns* registry, const std::string& signature, const char* request_token)
    : registry_(registry) {
  BMutexLocker lock(registry_->mutex_);
  entry_ = registry_->Claim_Of_This_Thread();
  // Both signature and token must agree, and a missing token matches only a missing one.
  const bool same = entry_ != registry_->entries_.end() && entry_->signature == signature &&
                    (request_token == nullptr ? !entry_->request_token : entry_->request_token == request_token);
  if (same) {
    // Once the mark is cleared, Drop_Claim and a later Claim on this thread no longer find the
    // entry, so they cannot erase it under its registration. Its start time stays that of the
    // claim.
    entry_->claimed_by = std::thread::id();
  } else {
    entry_ = registry_->Add_Locked(signature, request_token);
  }
}

LearnRegistration::~LearnRegistration() {
  BMutexLocker lock(registry_->mutex_);
  registry_->entries_.erase(entry_);
}

void LearnRegistration::After_Pass(int32 pass, int32 learned) {
  entry_->pass = pass;
  entry_->learned = learned;
}

const char* LearnRegistration::Stop_Text() const {
  BMutexLocker lock(registry_->mutex_);
  return entry_->stop_text != nullptr ? entry_->stop_text : protocol::kErrTrainingCancelled;
}

template <typename Take>
MemoryBudget::Outcome LearnRegistration::Waiting_On(MemoryBudget* budget, const Take& take) {
  {
    BMutexLocker lock(registry_->mutex_);
    entry_->waiting_on = budget;  // a stop from now on wakes the wait; one set before is read by Acquire
  }
  // Runs without the mutex, as the wait may be long and Cancel needs the mutex to stop it.
  const MemoryBudget::Outcome outcome = take();
  BMutexLocker lock(registry_->mutex_);
  // Cleared under the mutex, so no later stop wakes a budget this learn has finished waiting on.
  entry_->waiting_on = nullptr;
  return outcome;
}

MemoryBudget::Outcome LearnRegistration::Wait_For_Memory(MemoryReservation* memory, MemoryBudget* budget,
                                                         int64 bytes, std::string* refusal) {
  return Waiting_On(budget, [&] { return memory->Acquire(budget, MemoryUse::kLearn, bytes, &entry_->stop, refusal); });
}

MemoryBudget::Outcome LearnRegistration::Wait_For_More_Memory(MemoryReservation* memory, MemoryBudget* budget,
                                                              int64 bytes, bigtime_t deadline, std::string* refusal) {
  return Waiting_On(budget, [&] { return memory->Grow(bytes, &entry_->stop, refusal, deadline); });
}
