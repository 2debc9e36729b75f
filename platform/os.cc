#include "platform/os.h"

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cxxabi.h>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <ctime>

#include "platform/mutex.h"

namespace {

constexpr size_t kRememberedEndedThreads = 1024;
constexpr size_t kKernelNameBytes = 15;

struct ThreadRecord {
  thread_id id = 0;
  std::string name;
  int32 priority = B_NORMAL_PRIORITY;
  thread_func func = nullptr;
  void* data = nullptr;
  // Guarded by Registry::mutex.
  bool resumed = false;
  bool ended = false;
  status_t exit_value = B_OK;
};

struct Registry {
  BMutex mutex;
  std::condition_variable changed;  // a thread was resumed or ended
  std::map<thread_id, std::shared_ptr<ThreadRecord>> threads GUARDED_BY(mutex);
  std::deque<thread_id> ended GUARDED_BY(mutex);  // oldest first; trimmed to kRememberedEndedThreads
  thread_id next_id GUARDED_BY(mutex) = 1;
  // The standby: at most one new thread, made in advance, that has run nothing yet and waits to be given
  // the next spawned thread's record. spawn_thread then only hands the record over instead of creating a
  // thread (tens of microseconds, on a thread that may have just woken a peer it now holds up on its CPU);
  // the thread that takes it makes the next standby, on its own time.
  std::condition_variable standby_wake;  // a record was handed to the standby
  bool standby_waiting GUARDED_BY(mutex) = false;          // the standby waits for `handed`
  bool standby_coming GUARDED_BY(mutex) = false;           // a standby is being made
  std::shared_ptr<ThreadRecord> handed GUARDED_BY(mutex);  // given to the standby, not yet taken
};

Registry& registry();

// fork() copies only the calling thread: a child must not count on the parent's standby. The registry's lock
// is held across the fork so that the child's copy of the registry is whole.
void Before_Fork() ACQUIRE(registry().mutex) { registry().mutex.Lock(); }
void After_Fork_In_Parent() RELEASE(registry().mutex) { registry().mutex.Unlock(); }
void After_Fork_In_Child() RELEASE(registry().mutex) {
  registry().standby_waiting = false;
  registry().standby_coming = false;
  registry().handed = nullptr;
  registry().mutex.Unlock();
}

Registry& registry() {
  static Registry* instance = [] {
    Registry* made = new Registry;  // never destroyed: threads may outlive static destruction
    pthread_atfork(Before_Fork, After_Fork_In_Parent, After_Fork_In_Child);
    return made;
  }();
  return *instance;
}

// The longest prefix of `name` of at most 15 bytes that does not cut a UTF-8 character.
std::string KernelName(const std::string& name) {
  if (name.size() <= kKernelNameBytes) return name;
  size_t cut = kKernelNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

void StandbyMain();

// Makes the next standby unless one waits or is being made.
void MakeStandby(Registry& r) EXCLUDES(r.mutex) {
  {
    BMutexLocker lock(r.mutex);
    if (r.standby_waiting || r.standby_coming) return;
    r.standby_coming = true;
  }
  try {
    std::thread(StandbyMain).detach();
  } catch (const std::system_error&) {
    BMutexLocker lock(r.mutex);
    r.standby_coming = false;  // the next spawn_thread creates its thread itself
  }
}

void ThreadMain(std::shared_ptr<ThreadRecord> record) {
  Registry& r = registry();
  pthread_setname_np(pthread_self(), KernelName(record->name).c_str());
  MakeStandby(r);
  {
    BMutexLocker lock(r.mutex);
    r.changed.wait(lock.UniqueLock(), [&] { return record->resumed; });
  }
  status_t exit_value = B_ERROR;
  try {
    exit_value = record->func(record->data);
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cogniflux: thread \"%s\" ended by an exception: %s\n", record->name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "cogniflux: thread \"%s\" ended by an exception\n", record->name.c_str());
  }
  BMutexLocker lock(r.mutex);
  record->ended = true;
  record->exit_value = exit_value;
  r.ended.push_back(record->id);
  while (r.ended.size() > kRememberedEndedThreads) {
    r.threads.erase(r.ended.front());
    r.ended.pop_front();
  }
  r.changed.notify_all();
}

void StandbyMain() {
  Registry& r = registry();
  std::shared_ptr<ThreadRecord> record;
  {
    BMutexLocker lock(r.mutex);
    r.standby_coming = false;
    r.standby_waiting = true;
    r.standby_wake.wait(lock.UniqueLock(), [&]() REQUIRES(r.mutex) { return r.handed != nullptr; });
    record = std::move(r.handed);  // leaves r.handed empty
    r.standby_waiting = false;
  }
  ThreadMain(std::move(record));
}

std::shared_ptr<ThreadRecord> Find(Registry& r, thread_id thread) REQUIRES(r.mutex) {
  auto it = r.threads.find(thread);
  return it == r.threads.end() ? nullptr : it->second;
}

}  // namespace

thread_id spawn_thread(thread_func func, const char* name, int32 priority, void* data) {
  if (func == nullptr) return B_BAD_VALUE;
  auto record = std::make_shared<ThreadRecord>();
  record->name = name != nullptr ? name : "thread";
  record->priority = priority;
  record->func = func;
  record->data = data;
  Registry& r = registry();
  {
    BMutexLocker lock(r.mutex);
    if (r.next_id == INT32_MAX) return B_NO_MEMORY;
    record->id = r.next_id++;
    r.threads[record->id] = record;
    if (r.standby_waiting && r.handed == nullptr) {
      r.handed = record;
      r.standby_wake.notify_one();
      return record->id;
    }
  }
  try {
    std::thread(ThreadMain, record).detach();
  } catch (const std::system_error&) {
    BMutexLocker lock(r.mutex);
    r.threads.erase(record->id);
    return B_NO_MEMORY;
  }
  return record->id;
}

status_t resume_thread(thread_id thread) {
  Registry& r = registry();
  BMutexLocker lock(r.mutex);
  std::shared_ptr<ThreadRecord> record = Find(r, thread);
  if (record == nullptr) return B_BAD_THREAD_ID;
  if (record->resumed) return B_BAD_VALUE;
  record->resumed = true;
  r.changed.notify_all();
  return B_OK;
}

status_t wait_for_thread(thread_id thread, status_t* exitValue) {
  Registry& r = registry();
  BMutexLocker lock(r.mutex);
  std::shared_ptr<ThreadRecord> record = Find(r, thread);
  if (record == nullptr) return B_BAD_THREAD_ID;
  if (!record->resumed) {
    record->resumed = true;
    r.changed.notify_all();
  }
  r.changed.wait(lock.UniqueLock(), [&] { return record->ended; });
  if (exitValue != nullptr) *exitValue = record->exit_value;
  return B_OK;
}

status_t get_thread_name(thread_id thread, std::string* name) {
  if (name == nullptr) return B_BAD_VALUE;
  Registry& r = registry();
  BMutexLocker lock(r.mutex);
  std::shared_ptr<ThreadRecord> record = Find(r, thread);
  if (record == nullptr) return B_BAD_THREAD_ID;
  *name = record->name;
  return B_OK;
}

namespace {

bigtime_t ClockMicroseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<bigtime_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

uint32 real_time_clock() { return static_cast<uint32>(ClockMicroseconds(CLOCK_REALTIME) / 1000000); }

bigtime_t real_time_clock_usecs() { return ClockMicroseconds(CLOCK_REALTIME); }

bigtime_t system_time() { return ClockMicroseconds(CLOCK_MONOTONIC); }

status_t snooze(bigtime_t microseconds) {
  if (microseconds < 0) return B_BAD_VALUE;
  timespec left{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return B_OK;
}
