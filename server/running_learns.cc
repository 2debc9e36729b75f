/*
 * Keeps the learns in work in one list under one mutex, so that other threads can stop them and
 * see their progress. A LearnRegistration adds its entry when made and erases it when destroyed. A
 * stop only leaves a text and a flag in the entry; the learn itself must look at the flag and end.
 */
#include "server/running_learns.h"

#include "platform/os.h"
#include "protocol/protocol.h"

// REQUIRES: mutex_ held. The first stop wins: a later one keeps the earlier text and returns
// false, so no learn is counted twice. The text is set before the flag, so whoever sees the flag
// finds its text.
bool RunningLearns::Stop_Locked(Entry& entry, const char* text) {
  if (entry.stop.load()) return false;
  entry.stop_text = text;
  entry.stop.store(true);
  return true;
}

int32 RunningLearns::Cancel(const std::string& signature, const char* request_token) {
  std::lock_guard<std::mutex> lock(mutex_);
  int32 stopped = 0;
  for (Entry& entry : entries_) {
    if (entry.signature != signature) continue;
    // A null token selects every learn of the signature.
    if (request_token != nullptr && entry.request_token != request_token) continue;
    if (Stop_Locked(entry, protocol::kErrTrainingCancelled)) ++stopped;
  }
  return stopped;
}

int32 RunningLearns::Stop_All(const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept for learns registered later, which the LearnRegistration constructor stops at once. Only
  // the pointer is held, so `text` must outlive the registry's use of it.
  if (stop_all_text_ == nullptr) stop_all_text_ = text;
  int32 stopped = 0;
  for (Entry& entry : entries_) {
    if (Stop_Locked(entry, text)) ++stopped;
  }
  return stopped;
}

std::vector<RunningLearnView> RunningLearns::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const bigtime_t now = system_time();
  std::vector<RunningLearnView> views;
  for (const Entry& entry : entries_) {
    // system_time counts microseconds: 2500000 since the start become 2.5 seconds.
    views.push_back({entry.signature, entry.request_token, entry.pass.load(), entry.learned.load(),
                     entry.patterns.load(), double(now - entry.start) / 1e6});
  }
  return views;
}

RunningLearns& Running_Learns() {
  static RunningLearns registry;
  return registry;
}

LearnRegistration::LearnRegistration(RunningLearns* registry, const std::string& signature, const char* request_token)
    : registry_(registry) {
  std::lock_guard<std::mutex> lock(registry_->mutex_);
  entry_ = registry_->entries_.emplace(registry_->entries_.end());
  entry_->signature = signature;
  if (request_token != nullptr) entry_->request_token = request_token;
  entry_->start = system_time();
  if (registry_->stop_all_text_ != nullptr) registry_->Stop_Locked(*entry_, registry_->stop_all_text_);
}

LearnRegistration::~LearnRegistration() {
  std::lock_guard<std::mutex> lock(registry_->mutex_);
  registry_->entries_.erase(entry_);
}

void LearnRegistration::After_Pass(int32 pass, int32 learned) {
  entry_->pass = pass;
  entry_->learned = learned;
}

const char* LearnRegistration::Stop_Text() const {
  std::lock_guard<std::mutex> lock(registry_->mutex_);
  return entry_->stop_text != nullptr ? entry_->stop_text : protocol::kErrTrainingCancelled;
}
