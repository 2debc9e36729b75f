// The ledger of recent requests: a repeat of a token is recognised while its request runs and after it was
// answered, within the window and the bounds.
#include "server/requests/request_ledger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "server/base/memory_budget.h"

namespace {

using Seen = RequestLedger::Seen;

BMessage Reply(uint32 what, const std::string& text = "") {
  BMessage reply(what);
  if (!text.empty()) reply.AddString("CognfluxErr", text.c_str());
  return reply;
}

class RequestLedgerTest : public ::testing::Test {
 protected:
  RequestLedger Make(RequestLedger::Bounds bounds = {}) {
    return RequestLedger(bounds, [this] { return now_; });
  }
  bigtime_t now_ = 1'000'000;
};

TEST_F(RequestLedgerTest, ARepeatIsRunningUntilAnsweredAndThenGetsTheSameReply) {
  RequestLedger ledger = Make();
  BMessage reply;
  EXPECT_EQ(ledger.Admit("app/a", "t1", "d", &reply), Seen::kNew);
  EXPECT_EQ(ledger.Admit("app/a", "t1", "d", &reply), Seen::kRunning);
  ledger.Answered("app/a", "t1", Reply(four_cc("boko"), "Training did not converge"));
  BMessage again;
  EXPECT_EQ(ledger.Admit("app/a", "t1", "d", &again), Seen::kAnswered);
  EXPECT_EQ(again.what, four_cc("boko"));
  EXPECT_STREQ(again.FindString("CognfluxErr"), "Training did not converge");
  // Only the first worker reply counts.
  ledger.Answered("app/a", "t1", Reply(four_cc("leok")));
  EXPECT_EQ(ledger.Admit("app/a", "t1", "d", &again), Seen::kAnswered);
  EXPECT_EQ(again.what, four_cc("boko"));
}

TEST_F(RequestLedgerTest, TokensAreTheClientsOwn) {
  RequestLedger ledger = Make();
  BMessage reply;
  EXPECT_EQ(ledger.Admit("app/a", "t", "d", &reply), Seen::kNew);
  EXPECT_EQ(ledger.Admit("app/b", "t", "d", &reply), Seen::kNew);
  EXPECT_EQ(ledger.Admit("app/a", "t2", "d", &reply), Seen::kNew);
  // A signature that ends where another's token begins is still another pair.
  EXPECT_EQ(ledger.Admit("app/", "at", "d", &reply), Seen::kNew);
  EXPECT_EQ(ledger.Entries(), 4u);
}

TEST_F(RequestLedgerTest, AForgottenRequestIsNewAgain) {
  RequestLedger ledger = Make();
  BMessage reply;
  ASSERT_EQ(ledger.Admit("app/a", "t", "d", &reply), Seen::kNew);
  ledger.Forget("app/a", "t");
  EXPECT_EQ(ledger.Admit("app/a", "t", "d", &reply), Seen::kNew);
  // An answered one is not forgotten.
  ledger.Answered("app/a", "t", Reply(four_cc("leok")));
  ledger.Forget("app/a", "t");
  EXPECT_EQ(ledger.Admit("app/a", "t", "d", &reply), Seen::kAnswered);
}

TEST_F(RequestLedgerTest, EntriesLastTheWindowAndStayWithinTheBounds) {
  BMessage medium(four_cc("thok"));
  medium.AddData("IThink", B_DOUBLE_TYPE, std::string(160, 'x').data(), 160);
  // What the three entries at the end hold, and what one reply of `medium` adds, measured without a byte bound.
  BMessage reply;
  RequestLedger probe = Make();
  for (const char* token : {"2", "3", "old"}) ASSERT_EQ(probe.Admit("app/a", token, "d", &reply), Seen::kNew);
  const size_t entries = probe.Bytes();
  probe.Answered("app/a", "2", medium);
  const size_t reply_bytes = probe.Bytes() - entries;
  ASSERT_GT(reply_bytes, 160u);

  RequestLedger::Bounds bounds;
  bounds.window = 60'000'000;
  bounds.max_entries = 3;
  bounds.max_reply_bytes = 200;
  bounds.max_bytes = entries + 2 * reply_bytes + reply_bytes / 2;  // the three entries and two of the replies
  RequestLedger ledger = Make(bounds);
  ASSERT_EQ(ledger.Admit("app/a", "old", "d", &reply), Seen::kNew);
  now_ += 59'000'000;
  EXPECT_EQ(ledger.Admit("app/a", "old", "d", &reply), Seen::kRunning);
  now_ += 1'000'000;
  EXPECT_EQ(ledger.Admit("app/a", "old", "d", &reply), Seen::kNew) << "past the window";

  // The count bound drops the oldest.
  for (const char* token : {"1", "2", "3"}) ASSERT_EQ(ledger.Admit("app/a", token, "d", &reply), Seen::kNew);
  EXPECT_EQ(ledger.Entries(), 3u);
  EXPECT_EQ(ledger.Admit("app/a", "old", "d", &reply), Seen::kNew);
  EXPECT_EQ(ledger.Admit("app/a", "2", "d", &reply), Seen::kRunning);

  // A reply too large to keep makes a repeat run again; the byte bound drops the oldest replies.
  BMessage large(four_cc("thok"));
  large.AddData("IThink", B_DOUBLE_TYPE, std::string(400, 'x').data(), 400);
  ledger.Answered("app/a", "2", large);
  EXPECT_EQ(ledger.Admit("app/a", "2", "d", &reply), Seen::kNew);
  ledger.Answered("app/a", "3", medium);
  ledger.Answered("app/a", "old", medium);
  ledger.Answered("app/a", "2", medium);
  EXPECT_EQ(ledger.Admit("app/a", "3", "d", &reply), Seen::kNew) << "the oldest reply went for the byte bound";
  EXPECT_EQ(ledger.Admit("app/a", "2", "d", &reply), Seen::kAnswered);
  EXPECT_LE(ledger.Bytes(), bounds.max_bytes);
}

TEST_F(RequestLedgerTest, ATokenUsedForAnotherRequestIsNoRepeatAndLeavesTheFirstAlone) {
  RequestLedger ledger = Make();
  BMessage reply;
  ASSERT_EQ(ledger.Admit("app/a", "t", "inputs 0,1", &reply), Seen::kNew);
  EXPECT_EQ(ledger.Admit("app/a", "t", "inputs 1,1", &reply), Seen::kOtherRequest);
  EXPECT_EQ(ledger.Admit("app/a", "t", "inputs 0,1", &reply), Seen::kRunning);
  ledger.Answered("app/a", "t", Reply(four_cc("thok")));
  EXPECT_EQ(ledger.Admit("app/a", "t", "inputs 1,1", &reply), Seen::kOtherRequest);
  ASSERT_EQ(ledger.Admit("app/a", "t", "inputs 0,1", &reply), Seen::kAnswered);
  EXPECT_EQ(reply.what, four_cc("thok"));
  EXPECT_EQ(ledger.Entries(), 1u);
}

// The ledger's bytes are the budget's: the key counts as well as the reply, a waiting request gets the
// replies back, no reply is kept while one waits, and nothing at all once the budget is full.
TEST_F(RequestLedgerTest, TheLedgerHoldsEveryByteOfItsEntriesInTheMemoryBudget) {
  constexpr int64 kBudget = 64 * 1024;
  MemoryBudget budget(kBudget, 75);
  BMessage reply;
  {
    RequestLedger ledger({}, [this] { return now_; }, &budget);
    ASSERT_EQ(ledger.Admit("app/a", "short", "d", &reply), Seen::kNew);
    const size_t one = ledger.Bytes();
    ASSERT_EQ(ledger.Admit("app/a", std::string(256, 't'), "d", &reply), Seen::kNew);
    EXPECT_GE(ledger.Bytes() - one, one + 250) << "a long token costs its bytes";
    EXPECT_EQ(budget.Kept(), int64(ledger.Bytes()));

    BMessage thok(four_cc("thok"));
    thok.AddData("IThink", B_DOUBLE_TYPE, std::string(16 * 1024, 'x').data(), 16 * 1024);
    ledger.Answered("app/a", "short", thok);
    EXPECT_GT(budget.Kept(), 16 * 1024);
    EXPECT_EQ(budget.Kept(), int64(ledger.Bytes()));

    // A think that needs more than is free waits, takes the kept reply back and runs; the running entry stays.
    std::atomic<bool> taken{false};
    std::thread think([&] {
      taken = budget.Acquire(MemoryUse::kThink, kBudget - 8 * 1024);
      budget.Release(MemoryUse::kThink, kBudget - 8 * 1024);
    });
    think.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(ledger.Admit("app/a", "short", "d", &reply), Seen::kNew) << "its reply went back to the budget";
    EXPECT_EQ(ledger.Admit("app/a", std::string(256, 't'), "d", &reply), Seen::kRunning);
    EXPECT_EQ(budget.Kept(), int64(ledger.Bytes()));

    // While a request waits for memory, a reply is not kept: its entry goes, so a repeat is served anew.
    ASSERT_TRUE(budget.Acquire(MemoryUse::kThink, kBudget - 32 * 1024));
    std::thread waiter([&] {
      if (budget.Acquire(MemoryUse::kThink, 48 * 1024)) budget.Release(MemoryUse::kThink, 48 * 1024);
    });
    bool dropped = false;
    for (int round = 0; round < 2000 && !dropped; ++round) {  // until the waiter waits
      const std::string token = "probe-" + std::to_string(round);
      ASSERT_EQ(ledger.Admit("app/a", token, "d", &reply), Seen::kNew);
      ledger.Answered("app/a", token, Reply(four_cc("leok")));
      dropped = ledger.Admit("app/a", token, "d", &reply) == Seen::kNew;
      if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(dropped);
    EXPECT_EQ(budget.Kept(), int64(ledger.Bytes()));
    budget.Release(MemoryUse::kThink, kBudget - 32 * 1024);
    waiter.join();

    // With the budget in use to its last bytes, a new entry has no room and nothing is recorded.
    ASSERT_TRUE(budget.Acquire(MemoryUse::kThink, kBudget - budget.Kept()));
    const size_t entries = ledger.Entries();
    EXPECT_EQ(ledger.Admit("app/b", "t", "d", &reply), Seen::kNoRoom);
    EXPECT_EQ(ledger.Entries(), entries);
    budget.Release(MemoryUse::kThink, kBudget - budget.Kept());
  }
  EXPECT_EQ(budget.Kept(), 0) << "a ledger that goes gives everything back";
  EXPECT_EQ(budget.In_Use(), 0);
}

}  // namespace
