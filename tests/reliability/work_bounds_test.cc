// The server's bounds on its work, apart from a live server: the order and the refusals of a WorkQueue,
// the waiting rules of a MemoryBudget, and the reading of a stored network's shape for the think estimate.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/message.h"
#include "platform/mutex.h"
#include "platform/os.h"
#include "protocol/protocol.h"
#include "server/base/memory_budget.h"
#include "server/base/memory_estimate.h"
#include "server/work/running_learns.h"
#include "server/work/work_queue.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int64 kMib = 1024 * 1024;

std::unique_ptr<BMessage> Request(const std::string& token) {
  auto message = std::make_unique<BMessage>(protocol::kLearnRequest);
  message->AddString(protocol::kRequestToken, token.c_str());
  return message;
}

std::string Push(WorkQueue* queue, const std::string& signature, const std::string& token, int64 bytes = 1) {
  std::unique_ptr<BMessage> request = Request(token);
  std::string refusal;
  if (!queue->Push(request, signature, bytes, &refusal)) {
    EXPECT_NE(request, nullptr) << "a refused request stays with the caller";
    return refusal;
  }
  EXPECT_EQ(request, nullptr);
  return "queued";
}

std::string Take_Token(WorkQueue* queue) {
  std::unique_ptr<BMessage> request = queue->Take();
  if (!request) return "(none)";
  const char* token = request->FindString(protocol::kRequestToken);
  queue->Finished();
  return token ? token : "(no token)";
}

// Each signature's requests in their order, the signatures in turn: a newcomer waits for at most one more
// request of each signature already waiting.
TEST(WorkQueueTest, ServesTheClientsInTurnAndEachInOrder) {
  WorkQueue queue(100, 100 * kMib);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Push(&queue, "a", "a" + std::to_string(i)), "queued");
  EXPECT_EQ(Take_Token(&queue), "a0");
  EXPECT_EQ(Push(&queue, "b", "b0"), "queued");
  EXPECT_EQ(Push(&queue, "c", "c0"), "queued");
  EXPECT_EQ(Push(&queue, "b", "b1"), "queued");
  std::vector<std::string> order;
  while (queue.Waiting() > 0) order.push_back(Take_Token(&queue));
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b0", "c0", "a2", "b1", "a3"}));
}

TEST(WorkQueueTest, RefusesWhatPassesEitherBound) {
  WorkQueue by_count(2, 100 * kMib);
  EXPECT_EQ(Push(&by_count, "a", "1"), "queued");
  EXPECT_EQ(Push(&by_count, "b", "2"), "queued");
  EXPECT_EQ(Push(&by_count, "c", "3"), "Server busy: 2 requests are waiting");
  Take_Token(&by_count);
  EXPECT_EQ(Push(&by_count, "c", "3"), "queued") << "a place taken is free again";

  WorkQueue by_bytes(100, 10 * kMib);
  EXPECT_EQ(Push(&by_bytes, "a", "alone", 50 * kMib), "queued") << "a request alone always gets in";
  EXPECT_EQ(Push(&by_bytes, "a", "more", 1), "Server busy: the 1 requests waiting hold 50 MiB");
  Take_Token(&by_bytes);
  EXPECT_EQ(Push(&by_bytes, "a", "1", 6 * kMib), "queued");
  EXPECT_EQ(Push(&by_bytes, "b", "2", 4 * kMib), "queued");
  EXPECT_EQ(Push(&by_bytes, "b", "3", 1), "Server busy: the 2 requests waiting hold 10 MiB");
}

TEST(WorkQueueTest, CloseWakesTheWaitingTakesAndCountsTheWorkInProgress) {
  WorkQueue queue(10, 10 * kMib);
  EXPECT_EQ(Push(&queue, "a", "1"), "queued");
  std::unique_ptr<BMessage> in_work = queue.Take();
  ASSERT_NE(in_work, nullptr);
  std::atomic<int> ended{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < 3; ++i) {
    takers.emplace_back([&] {
      while (std::unique_ptr<BMessage> request = queue.Take()) queue.Finished();
      ended.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the takers wait on an empty queue
  EXPECT_EQ(queue.Close(), 1);
  for (std::thread& t : takers) t.join();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(Push(&queue, "a", "late"), "Server busy: the server is quitting");
  queue.Finished();
  EXPECT_EQ(queue.In_Work(), 0);
}

std::vector<std::string> Tokens(const std::vector<std::unique_ptr<BMessage>>& requests) {
  std::vector<std::string> tokens;
  for (const std::unique_ptr<BMessage>& request : requests) tokens.push_back(request->FindString(protocol::kRequestToken));
  return tokens;
}

// A cancel takes requests out of one signature's line; the others keep their order and their turn, and the
// places and bytes taken out are free again.
TEST(WorkQueueTest, RemovedRequestsLeaveTheOthersInTheirTurn) {
  WorkQueue queue(4, 10 * kMib);
  EXPECT_EQ(Push(&queue, "a", "a0", 4 * kMib), "queued");
  EXPECT_EQ(Push(&queue, "a", "a1", 1), "queued");
  EXPECT_EQ(Push(&queue, "a", "a2", 4 * kMib), "queued");
  EXPECT_EQ(Push(&queue, "b", "b0", 1), "queued");
  auto but_a1 = [](const BMessage& m) { return std::string(m.FindString(protocol::kRequestToken)) != "a1"; };
  EXPECT_EQ(Tokens(queue.Remove_Waiting("a", but_a1)), (std::vector<std::string>{"a0", "a2"}));
  EXPECT_TRUE(queue.Remove_Waiting("nobody", but_a1).empty());
  EXPECT_EQ(queue.Waiting(), 2);
  EXPECT_EQ(Push(&queue, "c", "c0", 9 * kMib), "queued") << "the bytes taken out are free again";
  EXPECT_EQ(Tokens(queue.Remove_Waiting("a", [](const BMessage&) { return true; })),
            (std::vector<std::string>{"a1"}));
  std::vector<std::string> order;
  while (queue.Waiting() > 0) order.push_back(Take_Token(&queue));
  EXPECT_EQ(order, (std::vector<std::string>{"b0", "c0"})) << "a signature emptied leaves the turn";
}

// At quit the waiting requests come back to be told why, and the pool waits a bounded time for the work.
TEST(WorkQueueTest, CloseHandsBackTheWaitingRequestsAndTheIdleWaitIsBounded) {
  WorkQueue queue(10, 10 * kMib);
  for (const char* token : {"a0", "a1", "b0"}) EXPECT_EQ(Push(&queue, token[0] == 'a' ? "a" : "b", token), "queued");
  std::unique_ptr<BMessage> in_work = queue.Take();
  std::vector<std::unique_ptr<BMessage>> dropped;
  EXPECT_EQ(queue.Close(&dropped), 1);
  EXPECT_EQ(Tokens(dropped), (std::vector<std::string>{"a1", "b0"}));
  EXPECT_FALSE(queue.Wait_Until_Idle(0));
  std::thread worker([&queue] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.Finished();
  });
  EXPECT_TRUE(queue.Wait_Until_Idle(30'000'000));
  worker.join();
}

TEST(MemoryBudgetTest, RefusesWhatCanNeverFitWithBothFigures) {
  MemoryBudget budget(64 * kMib, 75);
  struct Case {
    MemoryUse use;
    int64 bytes;
    std::string refusal;  // empty: acquired
  };
  const std::vector<Case> cases = {
      {MemoryUse::kLearn, 48 * kMib, ""},
      {MemoryUse::kLearn, 48 * kMib + 1,
       "Network too large: the learn needs about 49 MiB, the memory budget for learns is 48 MiB "
       "(a share of the server's --memory-budget)"},
      {MemoryUse::kThink, 64 * kMib, ""},
      {MemoryUse::kThink, 100 * kMib,
       "Network too large: the think needs about 100 MiB, the memory budget is 64 MiB"},
  };
  for (const Case& c : cases) {
    MemoryReservation reservation;
    std::string refusal;
    EXPECT_EQ(reservation.Acquire(&budget, c.use, c.bytes, &refusal), c.refusal.empty()) << c.bytes;
    EXPECT_EQ(refusal, c.refusal);
  }
  EXPECT_EQ(budget.In_Use(), 0) << "every reservation gave its memory back";
}

// A reservation that grows (a learn going to the object path) is weighed as a whole: refused with the whole's
// figure when that can never fit, keeping what it holds; taken at once when it fits; waiting for a release
// when it fits later, or until its deadline. Its destruction gives every byte back.
TEST(MemoryBudgetTest, AGrowingReservationIsWeighedAsAWhole) {
  MemoryBudget budget(64 * kMib, 75);
  {
    MemoryReservation learn;
    std::string refusal;
    ASSERT_TRUE(learn.Acquire(&budget, MemoryUse::kLearn, 30 * kMib, &refusal));
    EXPECT_EQ(learn.Grow(20 * kMib, nullptr, &refusal), MemoryBudget::Outcome::kTooLarge);
    EXPECT_EQ(refusal, "Network too large: the learn needs about 50 MiB, the memory budget for learns is 48 MiB "
                       "(a share of the server's --memory-budget)");
    EXPECT_EQ(budget.In_Use(), 30 * kMib);
    EXPECT_EQ(learn.Grow(10 * kMib, nullptr, &refusal), MemoryBudget::Outcome::kTaken);
    EXPECT_EQ(learn.Bytes(), 40 * kMib);

    auto other = std::make_unique<MemoryReservation>();
    ASSERT_TRUE(other->Acquire(&budget, MemoryUse::kLearn, 8 * kMib, &refusal));
    std::atomic<bool> grown{false};
    std::thread grow([&] {
      std::string why;
      EXPECT_EQ(learn.Grow(5 * kMib, nullptr, &why), MemoryBudget::Outcome::kTaken);
      grown = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(grown.load()) << "the learns passed their share";
    other.reset();
    grow.join();
    EXPECT_EQ(budget.In_Use(), 45 * kMib);

    // A wait bounded by a deadline that passes while the memory is held gives up, taking nothing.
    MemoryReservation holder;
    ASSERT_TRUE(holder.Acquire(&budget, MemoryUse::kLearn, 3 * kMib, &refusal));
    EXPECT_EQ(learn.Grow(1 * kMib, nullptr, &refusal, system_time() + 50'000), MemoryBudget::Outcome::kTimedOut);
    EXPECT_EQ(learn.Bytes(), 45 * kMib);
    EXPECT_EQ(budget.In_Use(), 48 * kMib);
  }
  EXPECT_EQ(budget.In_Use(), 0);
}

// A learn that fits the budget but not what is left waits for a release; a waiting think goes before
// learns that come after it; and learns never take the quarter kept for thinks.
TEST(MemoryBudgetTest, WaitersGetTheMemoryWhenItIsReleasedThinksFirst) {
  MemoryBudget budget(100 * kMib, 75);
  ASSERT_TRUE(budget.Acquire(MemoryUse::kLearn, 70 * kMib));
  ASSERT_TRUE(budget.Acquire(MemoryUse::kThink, 20 * kMib));
  std::atomic<bool> think_in{false}, learn_in{false};
  std::thread think([&] {
    budget.Acquire(MemoryUse::kThink, 30 * kMib);
    think_in = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the think waits: 90 + 30 > 100
  std::thread learn([&] {
    budget.Acquire(MemoryUse::kLearn, 5 * kMib);  // would fit the learns' share, but a think waits
    learn_in = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(think_in.load());
  EXPECT_FALSE(learn_in.load()) << "a learn took memory while a think waited";
  budget.Release(MemoryUse::kThink, 20 * kMib);  // 70 + 30 fits for the think
  think.join();
  EXPECT_TRUE(think_in.load());
  // 70 learn + 30 think: the learn's 5 MiB would pass the budget now; it waits for the learn to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(learn_in.load());
  budget.Release(MemoryUse::kLearn, 70 * kMib);
  learn.join();
  EXPECT_TRUE(learn_in.load());
  budget.Release(MemoryUse::kThink, 30 * kMib);
  budget.Release(MemoryUse::kLearn, 5 * kMib);
  EXPECT_EQ(budget.In_Use(), 0);

  // The learns' share: 70 + 10 MiB of learns fit the budget but not the learns' 75 MiB, while a think of
  // 25 MiB gets in beside them at once.
  ASSERT_TRUE(budget.Acquire(MemoryUse::kLearn, 70 * kMib));
  std::atomic<bool> second_in{false};
  std::thread second([&] {
    budget.Acquire(MemoryUse::kLearn, 10 * kMib);
    second_in = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_in.load()) << "learns passed their share";
  ASSERT_TRUE(budget.Acquire(MemoryUse::kThink, 25 * kMib));
  budget.Release(MemoryUse::kLearn, 70 * kMib);
  second.join();
  EXPECT_TRUE(second_in.load());
  budget.Release(MemoryUse::kThink, 25 * kMib);
  budget.Release(MemoryUse::kLearn, 10 * kMib);
  EXPECT_EQ(budget.In_Use(), 0);
}

// A waiter whose stop flag is set and woken gives up at once, taking nothing, whichever comes first: the stop
// or the wait; a stop read while the memory fits takes nothing either. The budget serves on afterwards.
TEST(MemoryBudgetTest, AStoppedWaiterGivesUpTakingNothing) {
  MemoryBudget budget(100 * kMib, 75);
  EXPECT_EQ(budget.Acquire(MemoryUse::kLearn, 80 * kMib, nullptr), MemoryBudget::Outcome::kTooLarge);
  ASSERT_TRUE(budget.Acquire(MemoryUse::kLearn, 70 * kMib));
  for (int pause_ms : {0, 50}) {
    std::atomic<bool> stop{false};
    MemoryBudget::Outcome outcome = MemoryBudget::Outcome::kTaken;
    std::thread waiter([&] { outcome = budget.Acquire(MemoryUse::kLearn, 10 * kMib, &stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));  // 50: the waiter is waiting by now
    stop = true;
    budget.Wake();
    waiter.join();
    EXPECT_EQ(outcome, MemoryBudget::Outcome::kStopped) << pause_ms;
    EXPECT_EQ(budget.In_Use(), 70 * kMib) << pause_ms;
  }
  const std::atomic<bool> stopped{true};
  EXPECT_EQ(budget.Acquire(MemoryUse::kLearn, 1 * kMib, &stopped), MemoryBudget::Outcome::kStopped);
  EXPECT_EQ(budget.In_Use(), 70 * kMib);
  const std::atomic<bool> running{false};
  EXPECT_EQ(budget.Acquire(MemoryUse::kLearn, 5 * kMib, &running), MemoryBudget::Outcome::kTaken);
  budget.Release(MemoryUse::kLearn, 75 * kMib);
  EXPECT_EQ(budget.In_Use(), 0);
}

// A cancel that races a worker taking the learn finds it exactly once: waiting in the queue, or claimed in
// the registry as it was taken, and then its registration is stopped. Taking and claiming happen under the
// queue's lock, and so do removing and cancelling.
TEST(WorkQueueTest, ACancelRacingATakeFindsTheLearnOnce) {
  constexpr int kRounds = 2000;
  WorkQueue queue(10, 10 * kMib);
  RunningLearns registry;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(Push(&queue, "a", "t"), "queued");
    bool stopped = false;
    std::atomic<bool> cancel_done{false};
    std::thread worker([&] {
      std::unique_ptr<BMessage> request = queue.Take([&registry](const BMessage& taken) {
        registry.Claim("a", taken.FindString(protocol::kRequestToken));
      });
      LearnRegistration running(&registry, "a", request->FindString(protocol::kRequestToken));
      while (!cancel_done) std::this_thread::yield();  // the learn runs until the cancel is answered
      stopped = running.Stopped();
      queue.Finished();
    });
    // The cancel comes from before the take to after the registration, a little later each round.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 100);
    while (std::chrono::steady_clock::now() < until) {
    }
    int32 cancelled = 0;
    const size_t removed = queue.Remove_Waiting("a", [](const BMessage&) { return true; },
                                                [&] { cancelled = registry.Cancel("a", "t"); })
                               .size();
    cancel_done = true;
    if (removed == 1) {  // the worker's Take waits for a request that no longer comes
      ASSERT_EQ(Push(&queue, "a", "t"), "queued");
      worker.join();
      EXPECT_FALSE(stopped);
      EXPECT_EQ(cancelled, 0);
    } else {
      worker.join();
      EXPECT_TRUE(stopped) << "round " << round << ": the cancel was lost between the take and the registration";
      EXPECT_EQ(cancelled, 1) << round;
    }
    EXPECT_TRUE(registry.Snapshot().empty());
  }
}

// Waits, a bounded time, until `queue` has `idle` Takes waiting.
bool Wait_For_Idle(const WorkQueue& queue, int32 idle) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (queue.Idle() != idle) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A request goes to the worker that began to wait last, whose caches are still warm; one that finished goes
// back on top. Close still wakes every worker waiting.
TEST(WorkQueueTest, TheWorkerIdleLastTakesTheNextRequest) {
  WorkQueue queue(10, 10 * kMib);
  constexpr int kWorkers = 3;
  BMutex mutex;
  std::vector<std::string> taken(kWorkers);  // the tokens each worker took, in order
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      while (std::unique_ptr<BMessage> request = queue.Take()) {
        {
          BMutexLocker lock(mutex);
          taken[size_t(w)] += request->FindString(protocol::kRequestToken);
        }
        queue.Finished();
      }
    });
    ASSERT_TRUE(Wait_For_Idle(queue, w + 1)) << "worker " << w << " waits in its Take";
  }
  // Each request is served, and its worker back in its Take, before the next comes.
  for (const char* token : {"1", "2", "3", "4", "5"}) {
    EXPECT_EQ(Push(&queue, "a", token), "queued");
    ASSERT_TRUE(Wait_For_Idle(queue, kWorkers)) << token;
    ASSERT_EQ(queue.In_Work(), 0);
  }
  EXPECT_EQ(Push(&queue, "a", "x"), "queued");
  EXPECT_EQ(Push(&queue, "b", "y"), "queued");
  ASSERT_TRUE(Wait_For_Idle(queue, kWorkers));
  EXPECT_EQ(queue.Close(), 0);
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(queue.Idle(), 0);
  BMutexLocker lock(mutex);
  // The last worker to wait served the five one by one; two at once woke at most the next one down as well,
  // and the worker that waited first never woke.
  EXPECT_EQ(taken[2].substr(0, 5), "12345");
  std::string burst = taken[1] + taken[2].substr(5);
  std::sort(burst.begin(), burst.end());
  EXPECT_EQ(burst, "xy");
  EXPECT_EQ(taken[0], "");
}

// The think estimate reads the layers from the start of a network file, and falls back on the file's size
// when that start is not a network's.
TEST(MemoryEstimateTest, ReadsTheShapeFromTheStartOfANetworkFile) {
  test_support::TempDir dir("cogniflux-work-bounds");
  struct Case {
    std::string text;
    std::vector<int> layers;  // empty: not read
  };
  const std::vector<Case> cases = {
      {"0\n3\n2\n4\n1\n0.5 0.25\n", {2, 4, 1}},
      {"7\n2\n316\n316\n", {316, 316}},
      {"0\n1\n5\n", {}},           // one layer
      {"0\n2\n5\n", {}},           // a layer's count missing
      {"0\n2\n-5\n3\n", {}},       // a negative layer
      {"0\n2\n2000000\n1\n", {}},  // more neurons than any network
      {"not a network\n", {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = dir.path() + "/net" + std::to_string(i);
    std::ofstream(path) << cases[i].text;
    std::vector<int> layers;
    EXPECT_EQ(Read_Network_Shape(path, &layers), !cases[i].layers.empty()) << cases[i].text;
    if (!cases[i].layers.empty()) {
      EXPECT_EQ(layers, cases[i].layers) << cases[i].text;
    }
    const int64 expected = cases[i].layers.empty()
                               ? Think_Memory_Estimate_From_File_Size(int64(cases[i].text.size()))
                               : Think_Memory_Estimate(cases[i].layers, 3);
    EXPECT_EQ(Think_Memory_Estimate_For_File(path, 3), expected) << cases[i].text;
  }
  EXPECT_EQ(Think_Memory_Estimate_For_File(dir.path() + "/missing", 3), 0);
}

}  // namespace
