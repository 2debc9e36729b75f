// The per-thread bus connections and the pool that hands the connections of ended threads to new ones.
#include "platform/bus_connection.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/application.h"
#include "platform/messenger.h"
#include "tests/platform/test_app.h"
#include "tests/support/private_bus.h"

namespace messaging_test {
namespace {

constexpr const char* kEcho = "application/x-vnd.test-pool-echo";

// The unique bus name of the calling thread's connection, or "" when it has none.
std::string Thread_Connection_Name() {
  // When no connection can be had this gives "", so a test must rule "" out before it compares two
  // names: two failed look-ups would count as equal.
  sd_bus* bus = nullptr;
  if (platform_internal::thread_bus(&bus) != B_OK) return "";
  const char* unique = nullptr;
  return sd_bus_get_unique_name(bus, &unique) >= 0 && unique != nullptr ? unique : "";
}

// Runs `body` on `count` threads that are all alive together until every one has finished it, then joins
// them (so each has given its connection back before this returns).
void Run_Together(int count, const std::function<void(int)>& body) {
  std::mutex mutex;
  std::condition_variable all_done;
  int done = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) {
    // `t` is captured by value because the loop goes on changing it; the rest is by reference,
    // which holds because this function joins the threads before its locals go.
    threads.emplace_back([&, t] {
      body(t);
      std::unique_lock<std::mutex> lock(mutex);
      ++done;
      all_done.notify_all();
      // No thread leaves before the last one has raised `done` to `count`. A thread that ended
      // early would give its connection back while others still run, and one of them could then
      // take it rightly, which would spoil the counts in the tests.
      all_done.wait(lock, [&] { return done == count; });
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// The connection names of `count` threads alive together.
std::vector<std::string> Names_Of_Threads_Alive_Together(int count) {
  // Sized before the threads start, so each writes its own element and no lock is needed.
  std::vector<std::string> names(count);
  Run_Together(count, [&](int t) { names[t] = Thread_Connection_Name(); });
  return names;
}

class BusConnectionTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running without a bus.
  void SetUp() override { ASSERT_TRUE(bus_.ok()) << bus_.error(); }

  // The fixture is built anew for each test, so a bus stopped by one test does not affect the
  // next.
  test_support::PrivateBus bus_;
};

TEST_F(BusConnectionTest, AThreadTakesTheConnectionOfOneThatEndedButNotItsLoopMarker) {
  const std::string loop_name = ":1.loop";
  std::string first;
  std::thread([&] {
    first = Thread_Connection_Name();
    platform_internal::set_loop_of_this_thread(&loop_name);  // never cleared
  }).join();
  // Without this, two empty names would pass the comparison below.
  ASSERT_FALSE(first.empty());
  std::string second;
  // Starts as true, so the last check passes only if the second thread really asked and got false.
  bool marked = true;
  std::thread([&] {
    second = Thread_Connection_Name();
    marked = platform_internal::is_loop_of_this_thread(loop_name);
  }).join();
  EXPECT_EQ(second, first);
  EXPECT_FALSE(marked);
}

TEST_F(BusConnectionTest, ThreadsAliveTogetherNeverShareAConnection) {
  // Later rounds begin with the connections the round before gave back, so handing out from the
  // pool is tested as well as opening.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> names = Names_Of_Threads_Alive_Together(8);
    // A shared connection shows as a smaller set: 8 threads with one name used twice leave 7
    // distinct names.
    std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), names.size()) << "round " << round;
    EXPECT_EQ(distinct.count(""), 0u);
  }
}

TEST_F(BusConnectionTest, ThePoolKeepsAtMostSixteenConnections) {
  std::vector<std::string> before = Names_Of_Threads_Alive_Together(24);
  std::vector<std::string> after = Names_Of_Threads_Alive_Together(24);
  std::set<std::string> earlier(before.begin(), before.end());
  ASSERT_EQ(earlier.size(), 24u);
  int reused = 0;
  // A bus does not give a unique name twice, so a name seen in both batches means the same
  // connection. Of the 24 given back 16 are kept, so the second batch finds 16 old names and 8 new
  // ones.
  for (const std::string& name : after) reused += earlier.count(name) > 0 ? 1 : 0;
  EXPECT_EQ(reused, 16);
}

TEST_F(BusConnectionTest, ManyShortThreadsSendThroughThePool) {
  TestApp echo(kEcho);
  echo.on_message = [](BMessage* m) {
    // The "asyn" messages below are sent without a reply to wait for; they are counted as arrived
    // but not answered.
    if (!m->IsSourceWaiting()) return;
    BMessage copy(*m);
    m->SendReply(&copy);
  };
  LoopThread loop(&echo);
  ASSERT_TRUE(echo.WaitUntilReady());
  status_t status = B_ERROR;
  const BMessenger messenger(kEcho, -1, &status);  // shared read-only
  ASSERT_EQ(status, B_OK);
  constexpr int kWaves = 25;
  constexpr int kPerWave = 8;
  constexpr int kEach = 3;
  std::atomic<int> good{0};
  std::mutex mutex;
  std::set<std::string> connections;
  for (int wave = 0; wave < kWaves; ++wave) {
    Run_Together(kPerWave, [&](int t) {
      // Different for each thread of the whole test: wave 2, thread 3 gives 2 * 8 + 3 = 19. A
      // reply that went to the wrong thread therefore carries the wrong number.
      const int32 sender = wave * kPerWave + t;
      for (int32 i = 0; i < kEach; ++i) {
        BMessage m(four_cc("pool"));
        m.AddInt32("sender", sender);
        m.AddInt32("n", i);
        BMessage reply;
        if (messenger.SendMessage(&m, &reply) == B_OK && reply.what == four_cc("pool") &&
            reply.FindInt32("sender") == sender && reply.FindInt32("n") == i) {
          good.fetch_add(1);
        }
      }
      messenger.SendMessage(four_cc("asyn"));
      // Asked after the sends and outside the lock, which guards just the shared set.
      std::string name = Thread_Connection_Name();
      std::lock_guard<std::mutex> lock(mutex);
      connections.insert(name);
    });
  }
  EXPECT_EQ(good.load(), kWaves * kPerWave * kEach);
  // Each thread sends 3 messages with a reply and 1 without: 25 * 8 * 4 = 800 arrivals, of which
  // 600 are answered.
  EXPECT_TRUE(echo.WaitForMessages(kWaves * kPerWave * (kEach + 1)));
  // Each wave took the connections the one before gave back.
  EXPECT_LE(connections.size(), 16u);
  EXPECT_EQ(connections.count(""), 0u);
}

TEST_F(BusConnectionTest, AReplyThatCameAfterItsCallGaveUpDoesNotReachTheNextThread) {
  TestApp echo(kEcho);
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool late_reply_sent = false;
  echo.on_message = [&](BMessage* m) {
    if (m->what == four_cc("slow")) {
      std::unique_lock<std::mutex> lock(mutex);
      // The handler stays here until the caller has given up, so the timeout does not depend on
      // how fast the machine is.
      changed.wait(lock, [&] { return released; });
      lock.unlock();
      m->SendReply(four_cc("late"));
      lock.lock();
      // Set only after SendReply has returned, so the second thread starts when the late reply is
      // already on its way to the first one's connection.
      late_reply_sent = true;
      changed.notify_all();
      return;
    }
    m->SendReply(four_cc("echo"));
  };
  LoopThread loop(&echo);
  ASSERT_TRUE(echo.WaitUntilReady());
  status_t status = B_ERROR;
  const BMessenger messenger(kEcho, -1, &status);
  ASSERT_EQ(status, B_OK);

  std::string first;
  std::thread([&] {
    first = Thread_Connection_Name();
    BMessage slow(four_cc("slow"));
    BMessage reply;
    // The reply timeout is 20000 microseconds, 20 ms; the handler cannot answer before `released`
    // is set, which happens after this thread is joined.
    EXPECT_EQ(messenger.SendMessage(&slow, &reply, B_INFINITE_TIMEOUT, 20000), B_TIMED_OUT);
  }).join();
  {
    std::unique_lock<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
    // The wait gives up the mutex, which the handler needs both to see `released` and to report
    // back.
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return late_reply_sent; }));
  }
  std::string second;
  std::thread([&] {
    second = Thread_Connection_Name();
    // Several calls, so that a stray "late" reply has more than one chance to be taken for an
    // answer.
    for (int i = 0; i < 3; ++i) {
      BMessage ask(four_cc("ask "));
      BMessage reply;
      EXPECT_EQ(messenger.SendMessage(&ask, &reply), B_OK);
      EXPECT_EQ(reply.what, four_cc("echo"));
    }
  }).join();
  // The test means something only if the second thread got the very connection the late reply was
  // addressed to.
  EXPECT_EQ(second, first);
}

TEST_F(BusConnectionTest, AConnectionWhoseBusDiedIsNotHandedOut) {
  std::string first;
  std::thread([&] { first = Thread_Connection_Name(); }).join();
  ASSERT_FALSE(first.empty());
  bus_.Stop();
  // The address is unchanged, but nobody listens there any more: the pooled connection has ended, and a
  // new one cannot be opened.
  status_t status = B_OK;
  // A new thread has no connection of its own yet, so the call has to go to the pool and then try
  // to open one.
  std::thread([&] {
    sd_bus* bus = nullptr;
    status = platform_internal::thread_bus(&bus);
  }).join();
  EXPECT_EQ(status, B_BUS_ERROR);
}

}  // namespace
}  // namespace messaging_test
