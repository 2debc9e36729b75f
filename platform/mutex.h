// BMutex: a mutex that the compiler's thread-safety analysis knows (platform/thread_annotations.h), and
// BMutexLocker, which holds one for the rest of a scope.
//
// libstdc++'s std::mutex and std::lock_guard carry no annotations, so a member guarded by one could only say
// so in a comment. BMutex wraps a std::mutex and says what each call does to it; members name it in
// GUARDED_BY and functions in REQUIRES, and clang checks every access and call against the locks held.
//
// Waiting: a BMutexLocker holds its mutex through a std::unique_lock, and a std::condition_variable waits on
// that lock (UniqueLock()). The wait lets the mutex go and takes it again before it returns, so to the
// analysis the mutex is held throughout; the predicate, a lambda, says REQUIRES(mutex) itself:
//
//   BMutexLocker lock(mutex_);
//   arrived_.wait(lock.UniqueLock(), [this]() REQUIRES(mutex_) { return closed_ || waiting_ > 0; });
//
// Thread rules: as std::mutex; not recursive. A BMutex is constant-initialised, so one at namespace scope may
// be used during the static initialisation of other files.
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

class CAPABILITY("mutex") BMutex {
 public:
  constexpr BMutex() noexcept = default;
  BMutex(const BMutex&) = delete;
  BMutex& operator=(const BMutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class BMutexLocker;
  std::mutex mutex_;
};

class SCOPED_CAPABILITY BMutexLocker {
 public:
  explicit BMutexLocker(BMutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~BMutexLocker() RELEASE() {}
  BMutexLocker(const BMutexLocker&) = delete;
  BMutexLocker& operator=(const BMutexLocker&) = delete;

  // The lock a std::condition_variable waits on. Only for waiting: it is held again when the wait returns.
  std::unique_lock<std::mutex>& UniqueLock() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};
