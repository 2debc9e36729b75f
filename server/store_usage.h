// StoreUsageSampler: the number and bytes of the network files in the settings directory, for the metrics,
// counted by a thread of its own. Counting means looking at every file of the directory (at 100,000 networks
// a tenth of a second or more), which the application's loop, whose each pulse reports the metrics, must never
// wait for: it takes the last count, however old. After a count that took d, the next starts max(1 s, 20 d)
// later, so the counting never takes more than a twentieth of a core.
//
// Thread rules: made and destroyed on one thread (the main thread); Latest may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>

#include "platform/mutex.h"
#include "server/store/settings_directory.h"

class StoreUsageSampler {
 public:
  // Starts counting the files of `directory` (a host path) at once.
  explicit StoreUsageSampler(std::string directory);
  ~StoreUsageSampler();  // stops the thread (a count under way is finished first) and joins it
  StoreUsageSampler(const StoreUsageSampler&) = delete;
  StoreUsageSampler& operator=(const StoreUsageSampler&) = delete;

  // The last count into *usage; false, *usage untouched, while the first is still under way.
  bool Latest(SettingsDirectoryUsage* usage) const EXCLUDES(mutex_);

  static constexpr std::chrono::milliseconds kLeastPause{1000};
  static constexpr int kPauseFactor = 20;

 private:
  void Run() EXCLUDES(mutex_);

  const std::string directory_;
  mutable BMutex mutex_;
  std::condition_variable changed_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool counted_ GUARDED_BY(mutex_) = false;
  SettingsDirectoryUsage usage_ GUARDED_BY(mutex_);
  std::thread thread_;
};
