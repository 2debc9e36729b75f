// The registry of running learns: which learns a cancel stops, what a quit does to the learns that come
// after it, and what the status shows.
#include "server/work/running_learns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "protocol/protocol.h"

namespace {

TEST(RunningLearnsTest, ACancelStopsTheSignaturesLearnsOrOnlyTheOneOfItsToken) {
  RunningLearns registry;
  LearnRegistration a1(&registry, "a", "t1");
  LearnRegistration a2(&registry, "a", "t2");
  LearnRegistration a_untokened(&registry, "a", nullptr);
  LearnRegistration b1(&registry, "b", "t1");
  EXPECT_EQ(registry.Cancel("a", "t1"), 1);
  EXPECT_TRUE(a1.Stopped());
  EXPECT_STREQ(a1.Stop_Text(), protocol::kErrTrainingCancelled);
  EXPECT_TRUE(a1.Stop_Flag()->load()) << "the flag Train_Network reads";
  EXPECT_FALSE(a2.Stopped());
  EXPECT_FALSE(b1.Stopped()) << "the same token under another signature";
  EXPECT_EQ(registry.Cancel("a", "t1"), 0) << "a learn stopped already is not counted again";
  EXPECT_EQ(registry.Cancel("A", nullptr), 0) << "signatures are compared exactly";
  EXPECT_EQ(registry.Cancel("a", nullptr), 2);
  EXPECT_TRUE(a2.Stopped() && a_untokened.Stopped());
  EXPECT_FALSE(b1.Stopped());
}

TEST(RunningLearnsTest, AQuitStopsEveryLearnAndEveryLaterOneKeepingAnEarlierCancel) {
  RunningLearns registry;
  LearnRegistration cancelled(&registry, "a", nullptr);
  LearnRegistration running(&registry, "b", nullptr);
  EXPECT_EQ(registry.Cancel("a", nullptr), 1);
  EXPECT_EQ(registry.Stop_All(protocol::kErrServerQuitting), 1);
  EXPECT_STREQ(cancelled.Stop_Text(), protocol::kErrTrainingCancelled);
  EXPECT_STREQ(running.Stop_Text(), protocol::kErrServerQuitting);
  LearnRegistration late(&registry, "c", nullptr);
  EXPECT_TRUE(late.Stopped());
  EXPECT_STREQ(late.Stop_Text(), protocol::kErrServerQuitting);
}

TEST(RunningLearnsTest, TheSnapshotShowsTheRegisteredLearnsOldestFirst) {
  RunningLearns registry;
  LearnRegistration first(&registry, "a", "t");
  first.Set_Patterns(4);
  first.After_Pass(7, 3);
  {
    LearnRegistration gone(&registry, "b", nullptr);
    EXPECT_EQ(registry.Snapshot().size(), 2u);
  }
  LearnRegistration second(&registry, "c", nullptr);
  const std::vector<RunningLearnView> shown = registry.Snapshot();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].signature, "a");
  EXPECT_EQ(shown[0].request_token, "t");
  EXPECT_EQ(shown[0].pass, 7);
  EXPECT_EQ(shown[0].learned, 3);
  EXPECT_EQ(shown[0].patterns, 4);
  EXPECT_GE(shown[0].seconds, 0.0);
  EXPECT_EQ(shown[1].signature, "c");
  EXPECT_FALSE(shown[1].request_token.has_value());
  EXPECT_EQ(shown[1].patterns, 0);
}

// A learn is claimed by the worker that takes it from the queue, before its registration: a cancel or a quit
// that comes in between stops the claim, and the registration made next on that thread with the same
// signature and token takes the claim over, stopped. A claim of another key or thread is not taken over, and
// a claim no registration took is dropped.
TEST(RunningLearnsTest, ARegistrationTakesOverItsThreadsClaimWithItsStop) {
  RunningLearns registry;
  registry.Claim("a", "t");
  EXPECT_EQ(registry.Snapshot().size(), 1u) << "a claimed learn shows as running";
  EXPECT_EQ(registry.Cancel("a", "t"), 1);
  {
    LearnRegistration running(&registry, "a", "t");
    EXPECT_TRUE(running.Stopped());
    EXPECT_STREQ(running.Stop_Text(), protocol::kErrTrainingCancelled);
    EXPECT_EQ(registry.Snapshot().size(), 1u) << "the claim was taken over, not doubled";
  }
  EXPECT_TRUE(registry.Snapshot().empty());

  registry.Claim("a", nullptr);
  {
    LearnRegistration other_token(&registry, "a", "t");
    EXPECT_EQ(registry.Snapshot().size(), 2u) << "a claim of another token is not taken over";
    std::thread elsewhere([&registry] { LearnRegistration other_thread(&registry, "a", nullptr); });
    elsewhere.join();
    EXPECT_EQ(registry.Snapshot().size(), 2u) << "nor one of another thread";
  }
  registry.Drop_Claim();
  EXPECT_TRUE(registry.Snapshot().empty());

  registry.Claim("b", nullptr);
  EXPECT_EQ(registry.Stop_All(protocol::kErrServerQuitting), 1);
  LearnRegistration after_quit(&registry, "b", nullptr);
  EXPECT_STREQ(after_quit.Stop_Text(), protocol::kErrServerQuitting);
}

// A learn waiting for memory that a cancel or a quit stops ends its wait at once, taking nothing.
TEST(RunningLearnsTest, AStopEndsTheWaitForMemory) {
  for (bool quit : {false, true}) {
    RunningLearns registry;
    MemoryBudget budget(100, 100);
    MemoryReservation held;
    std::string refusal;
    ASSERT_TRUE(held.Acquire(&budget, MemoryUse::kLearn, 100, &refusal));
    LearnRegistration waiting(&registry, "a", "t");
    MemoryReservation memory;
    MemoryBudget::Outcome outcome = MemoryBudget::Outcome::kTaken;
    std::thread waiter([&] { outcome = waiting.Wait_For_Memory(&memory, &budget, 10, &refusal); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // it waits: 100 + 10 > 100
    EXPECT_EQ(quit ? registry.Stop_All(protocol::kErrServerQuitting) : registry.Cancel("a", "t"), 1);
    waiter.join();  // while `held` still holds the whole budget
    EXPECT_EQ(outcome, MemoryBudget::Outcome::kStopped) << quit;
    EXPECT_EQ(budget.In_Use(), 100) << quit;
    EXPECT_EQ(waiting.Wait_For_Memory(&memory, &budget, 200, &refusal), MemoryBudget::Outcome::kTooLarge);
    EXPECT_EQ(refusal,
              "Network too large: the learn needs about 1 MiB, the memory budget for learns is 0 MiB "
              "(a share of the server's --memory-budget)");
  }
}

}  // namespace
