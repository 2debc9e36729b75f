// The registry of running learns: which learns a cancel stops, what a quit does to the learns that come
// after it, and what the status shows.
#include "server/running_learns.h"

#include <gtest/gtest.h>

#include <memory>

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

}  // namespace
