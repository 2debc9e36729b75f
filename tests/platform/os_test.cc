/*
 * Tests the thread, clock and pointer list calls of the platform layer, the threads against real
 * kernel threads. Where a test passes a record to spawn_thread, the thread function fills it in
 * and the test reads the results after wait_for_thread has returned the exit value. The record
 * belongs to the test, so it has to outlast the thread that writes to it. A spawned thread stays
 * suspended until resume_thread or wait_for_thread starts it. A thread-local counter tells a new
 * kernel thread from a reused one.
 */
#include "platform/os.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/list.h"
#include "platform/sanitizer_build.h"

namespace {

// Written by Record on the new thread and read by the test. Only the count is atomic, as it is
// also read before the wait; the name may be read only after it.
struct Seen {
  std::atomic<int> calls{0};
  std::string kernel_name;
};

int32 Record(void* data) {
  Seen* seen = static_cast<Seen*>(data);
  // Linux keeps at most 15 bytes of a thread name plus the closing zero, so 16 bytes hold any
  // name.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  seen->kernel_name = name;
  seen->calls.fetch_add(1);
  return 17;
}

int32 Throw(void*) { throw std::runtime_error("boom"); }

// An int is not a std::exception, so a handler for that type alone would miss it.
int32 ThrowOther(void*) { throw 42; }

TEST(ThreadTest, RunsOnlyOnceResumedAndGivesItsExitValue) {
  Seen seen;
  thread_id id = spawn_thread(Record, "worker", B_NORMAL_PRIORITY, &seen);
  ASSERT_GT(id, 0);
  EXPECT_EQ(seen.calls.load(), 0);  // suspended: it cannot have run
  ASSERT_EQ(resume_thread(id), B_OK);
  // The second resume is refused whether the thread is still running or has already ended.
  EXPECT_EQ(resume_thread(id), B_BAD_VALUE);
  status_t exit_value = 0;
  ASSERT_EQ(wait_for_thread(id, &exit_value), B_OK);
  EXPECT_EQ(exit_value, 17);
  EXPECT_EQ(seen.calls.load(), 1);
  EXPECT_EQ(seen.kernel_name, "worker");
  EXPECT_EQ(wait_for_thread(id, &exit_value), B_OK);  // an ended thread is remembered
}

TEST(ThreadTest, WaitingResumesASuspendedThread) {
  Seen seen;
  // There is no name and no resume here: the wait itself has to start the thread, and the kernel
  // name falls back to "thread".
  thread_id id = spawn_thread(Record, nullptr, B_NORMAL_PRIORITY, &seen);
  status_t exit_value = 0;
  ASSERT_EQ(wait_for_thread(id, &exit_value), B_OK);
  EXPECT_EQ(exit_value, 17);
  EXPECT_EQ(seen.kernel_name, "thread");
}

TEST(ThreadTest, LongNamesAreCutForTheKernelAndKeptWhole) {
  struct Case {
    std::string name;
    std::string kernel;
  };
  // The kernel name holds 15 bytes. In the last case 14 letters and a two-byte character make 16;
  // a cut at 15 would leave half a character, so the name stops at 14.
  const Case cases[] = {
      {"application/x-vnd.Varlen_Cogniflux", "application/x-v"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"abcdefghijklmn\xc3\xa9", "abcdefghijklmn"},  // the two-byte character does not fit whole
  };
  for (const Case& c : cases) {
    Seen seen;
    thread_id id = spawn_thread(Record, c.name.c_str(), B_NORMAL_PRIORITY, &seen);
    ASSERT_GT(id, 0);
    std::string full;
    ASSERT_EQ(get_thread_name(id, &full), B_OK);
    EXPECT_EQ(full, c.name);
    ASSERT_EQ(resume_thread(id), B_OK);
    ASSERT_EQ(wait_for_thread(id, nullptr), B_OK);
    EXPECT_EQ(seen.kernel_name, c.kernel);
  }
}

TEST(ThreadTest, ExceptionsEndTheThreadWithAnError) {
  for (thread_func func : {Throw, ThrowOther}) {
    // The capture starts before the spawn and ends after the wait, so that the thread's whole
    // message falls inside it.
    testing::internal::CaptureStderr();
    thread_id id = spawn_thread(func, "thrower", B_NORMAL_PRIORITY, nullptr);
    ASSERT_EQ(resume_thread(id), B_OK);
    status_t exit_value = B_OK;
    ASSERT_EQ(wait_for_thread(id, &exit_value), B_OK);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(exit_value, B_ERROR);
    EXPECT_NE(log.find("thread \"thrower\" ended by an exception"), std::string::npos) << log;
  }
}

// Counts, per kernel thread, how many thread functions ran on it.
thread_local int functions_run_here = 0;

// run_here_before stays -1 until CheckFresh runs; then 0 means a new kernel thread, and 1 or more
// a reused one.
struct Fresh {
  std::atomic<int> calls{0};
  int run_here_before = -1;
  std::string kernel_name;
};

int32 CheckFresh(void* data) {
  Fresh* fresh = static_cast<Fresh*>(data);
  fresh->run_here_before = functions_run_here++;
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  fresh->kernel_name = name;
  fresh->calls.fetch_add(1);
  return 5;
}

// Spawns, checks that nothing ran before the resume, resumes and waits; the exit value, or -1.
status_t SpawnAndRun(Fresh* fresh, const std::string& name) {
  thread_id id = spawn_thread(CheckFresh, name.c_str(), B_NORMAL_PRIORITY, fresh);
  // The checks run from left to right: the count is read before resume_thread, so a function that
  // ran too early gives -1. CheckFresh returns 5, which sets success apart from the failures.
  if (id <= 0 || fresh->calls.load() != 0 || resume_thread(id) != B_OK) return -1;
  status_t exit_value = -1;
  return wait_for_thread(id, &exit_value) == B_OK ? exit_value : -1;
}

// Threads made in advance must still be new threads, each named as its own spawn asked.
TEST(ThreadTest, EverySpawnRunsOnANewThreadWithItsOwnName) {
  // Each thread has been waited for before the next spawn, so reuse of an ended one would show as
  // a run_here_before above 0.
  for (int i = 0; i < 20; ++i) {
    Fresh fresh;
    const std::string name = "fresh-" + std::to_string(i);
    ASSERT_EQ(SpawnAndRun(&fresh, name), 5) << name;
    EXPECT_EQ(fresh.calls.load(), 1) << name;
    EXPECT_EQ(fresh.run_here_before, 0) << name;
    EXPECT_EQ(fresh.kernel_name, name);
  }
}

TEST(ThreadTest, ManyThreadsSpawnAtOnce) {
  constexpr int kSpawners = 8;
  constexpr int kEach = 40;
  std::vector<std::vector<Fresh>> fresh(kSpawners);
  // Fresh holds an atomic and can be neither copied nor moved, so its elements are built in place
  // and the vector's whole buffer is handed over.
  for (auto& list : fresh) list = std::vector<Fresh>(kEach);
  // -2 marks a slot that no spawner wrote, as distinct from the -1 of SpawnAndRun.
  std::vector<std::vector<status_t>> results(kSpawners, std::vector<status_t>(kEach, -2));
  std::vector<std::thread> spawners;
  for (int s = 0; s < kSpawners; ++s) {
    // s is copied because the loop changes it. Each spawner writes only to its own row, so the
    // rows need no lock.
    spawners.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) results[s][i] = SpawnAndRun(&fresh[s][i], "s" + std::to_string(s));
    });
  }
  for (std::thread& t : spawners) t.join();
  for (int s = 0; s < kSpawners; ++s) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(results[s][i], 5) << s << "/" << i;
      EXPECT_EQ(fresh[s][i].calls.load(), 1) << s << "/" << i;
      EXPECT_EQ(fresh[s][i].run_here_before, 0) << s << "/" << i;
      EXPECT_EQ(fresh[s][i].kernel_name, "s" + std::to_string(s)) << s << "/" << i;
    }
  }
}

// A forked child has only the thread that forked, not the parent's thread made in advance: its spawns must
// still run.
TEST(ThreadTest, SpawnsRunInAForkedChild) {
#if COGNIFLUX_THREAD_SANITIZER
  GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts a thread";
#elif COGNIFLUX_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer's allocator locks are not reset in a child: a thread the child starts can "
                  "wait forever on one that another thread of the parent held at the fork";
#endif
  Fresh before;
  ASSERT_EQ(SpawnAndRun(&before, "parent"), 5);  // the parent now has a thread waiting in advance
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a spawn that never runs would otherwise hang here
    Fresh fresh;
    // _exit skips the exit handlers and stream buffers inherited from the parent. The verdict
    // travels in the exit status; a child ended by the alarm fails WIFEXITED instead.
    _exit(SpawnAndRun(&fresh, "child") == 5 && fresh.run_here_before == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  Fresh after;
  EXPECT_EQ(SpawnAndRun(&after, "parent-again"), 5);
}

TEST(ThreadTest, UnknownThreads) {
  EXPECT_EQ(resume_thread(-5), B_BAD_THREAD_ID);
  EXPECT_EQ(wait_for_thread(999999999, nullptr), B_BAD_THREAD_ID);
  std::string name;
  EXPECT_EQ(get_thread_name(0, &name), B_BAD_THREAD_ID);
  EXPECT_EQ(spawn_thread(nullptr, "x", B_NORMAL_PRIORITY, nullptr), B_BAD_VALUE);
}

// The bounds come from the same clock as real_time_clock's, CLOCK_REALTIME: time(2) reads a coarser one that
// may still show the last second for a few milliseconds after it has ended.
int64 Realtime_Seconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64(now.tv_sec);
}

TEST(ClockTest, GivesSecondsAndMicroseconds) {
  // The two readings bracket the call, since a second may end in between: 100, 101, 101 passes.
  const int64 before = Realtime_Seconds();
  const uint32 now = real_time_clock();
  const int64 after = Realtime_Seconds();
  EXPECT_GE(int64(now), before);
  EXPECT_LE(int64(now), after);
  EXPECT_GE(real_time_clock_usecs() / 1000000, before);
  bigtime_t t0 = system_time();
  ASSERT_EQ(snooze(1000), B_OK);
  // Only a lower bound is checked, because the scheduler may wake the thread late.
  EXPECT_GE(system_time() - t0, 1000);
  EXPECT_EQ(snooze(-1), B_BAD_VALUE);
}

TEST(ListTest, KeepsPointersInOrder) {
  BList list(20);
  int a = 0, b = 0, c = 0;
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_TRUE(list.AddItem(&a));
  EXPECT_TRUE(list.AddItem(&c));
  EXPECT_TRUE(list.AddItem(&b, 1));
  // The list holds a, b, c by now, so index 4 lies beyond its end at 3 and is refused.
  EXPECT_FALSE(list.AddItem(&b, 4));
  ASSERT_EQ(list.CountItems(), 3);
  EXPECT_EQ(list.ItemAt(0), &a);
  EXPECT_EQ(list.ItemAt(1), &b);
  EXPECT_EQ(list.ItemAt(2), &c);
  EXPECT_EQ(list.ItemAt(3), nullptr);
  EXPECT_EQ(list.ItemAt(-1), nullptr);
  EXPECT_EQ(list.IndexOf(&c), 2);
  EXPECT_TRUE(list.RemoveItem(&b));
  EXPECT_FALSE(list.HasItem(&b));
  // int32{5} selects the overload that takes an index and returns the removed pointer, or null
  // when out of range.
  EXPECT_EQ(list.RemoveItem(int32{5}), nullptr);
  EXPECT_EQ(list.LastItem(), &c);
  list.MakeEmpty();
  EXPECT_EQ(list.CountItems(), 0);
  EXPECT_EQ(list.FirstItem(), nullptr);
}

}  // namespace
