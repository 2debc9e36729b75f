/*
 * Measures a directory again and again on its own thread, so that Latest returns the last finished
 * count without waiting for a new one, or false before the first. One mutex guards the result and
 * the stop flag; the destructor sets the flag, wakes the thread and joins it.
 */
#include "server/store_usage.h"

#include <algorithm>
#include <utility>

StoreUsageSampler::StoreUsageSampler(std::string directory)
    : directory_(std::move(directory)), thread_([this] { Run(); }) {}

StoreUsageSampler::~StoreUsageSampler() {
  {
    BMutexLocker locked(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool StoreUsageSampler::Latest(SettingsDirectoryUsage* usage) const {
  BMutexLocker locked(mutex_);
  if (!counted_) return false;
  *usage = usage_;
  return true;
}

void StoreUsageSampler::Run() {
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    // Counted without the mutex, so a slow directory does not hold up Latest.
    const SettingsDirectoryUsage usage = Settings_Directory_Usage(directory_);
    const auto took = std::chrono::steady_clock::now() - began;
    BMutexLocker locked(mutex_);
    usage_ = usage;
    counted_ = true;
    // The pause grows with the time the count took, which bounds the share of time spent counting.
    const auto pause = std::max<std::chrono::steady_clock::duration>(kLeastPause, took * kPauseFactor);
    changed_.wait_for(locked.UniqueLock(), pause, [&]() REQUIRES(mutex_) { return stopping_; });
    if (stopping_) return;
  }
}
