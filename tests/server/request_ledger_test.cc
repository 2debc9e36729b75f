// The ledger of recent requests: a repeat of a token is recognised while its request runs and after it was
// answered, within the window and the bounds.
#include "server/requests/request_ledger.h"

#include <gtest/gtest.h>

#include <string>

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
  EXPECT_EQ(ledger.Admit("app/a", "t1", &reply), Seen::kNew);
  EXPECT_EQ(ledger.Admit("app/a", "t1", &reply), Seen::kRunning);
  ledger.Answered("app/a", "t1", Reply(four_cc("boko"), "Training did not converge"));
  BMessage again;
  EXPECT_EQ(ledger.Admit("app/a", "t1", &again), Seen::kAnswered);
  EXPECT_EQ(again.what, four_cc("boko"));
  EXPECT_STREQ(again.FindString("CognfluxErr"), "Training did not converge");
  // Only the first worker reply counts.
  ledger.Answered("app/a", "t1", Reply(four_cc("leok")));
  EXPECT_EQ(ledger.Admit("app/a", "t1", &again), Seen::kAnswered);
  EXPECT_EQ(again.what, four_cc("boko"));
}

TEST_F(RequestLedgerTest, TokensAreTheClientsOwn) {
  RequestLedger ledger = Make();
  BMessage reply;
  EXPECT_EQ(ledger.Admit("app/a", "t", &reply), Seen::kNew);
  EXPECT_EQ(ledger.Admit("app/b", "t", &reply), Seen::kNew);
  EXPECT_EQ(ledger.Admit("app/a", "t2", &reply), Seen::kNew);
  // A signature that ends where another's token begins is still another pair.
  EXPECT_EQ(ledger.Admit("app/", "at", &reply), Seen::kNew);
  EXPECT_EQ(ledger.Entries(), 4u);
}

TEST_F(RequestLedgerTest, AForgottenRequestIsNewAgain) {
  RequestLedger ledger = Make();
  BMessage reply;
  ASSERT_EQ(ledger.Admit("app/a", "t", &reply), Seen::kNew);
  ledger.Forget("app/a", "t");
  EXPECT_EQ(ledger.Admit("app/a", "t", &reply), Seen::kNew);
  // An answered one is not forgotten.
  ledger.Answered("app/a", "t", Reply(four_cc("leok")));
  ledger.Forget("app/a", "t");
  EXPECT_EQ(ledger.Admit("app/a", "t", &reply), Seen::kAnswered);
}

TEST_F(RequestLedgerTest, EntriesLastTheWindowAndStayWithinTheBounds) {
  RequestLedger::Bounds bounds;
  bounds.window = 60'000'000;
  bounds.max_entries = 3;
  bounds.max_reply_bytes = 200;
  bounds.max_bytes = 400;
  RequestLedger ledger = Make(bounds);
  BMessage reply;
  ASSERT_EQ(ledger.Admit("app/a", "old", &reply), Seen::kNew);
  now_ += 59'000'000;
  EXPECT_EQ(ledger.Admit("app/a", "old", &reply), Seen::kRunning);
  now_ += 1'000'000;
  EXPECT_EQ(ledger.Admit("app/a", "old", &reply), Seen::kNew) << "past the window";

  // The count bound drops the oldest.
  for (const char* token : {"1", "2", "3"}) ASSERT_EQ(ledger.Admit("app/a", token, &reply), Seen::kNew);
  EXPECT_EQ(ledger.Entries(), 3u);
  EXPECT_EQ(ledger.Admit("app/a", "old", &reply), Seen::kNew);
  EXPECT_EQ(ledger.Admit("app/a", "2", &reply), Seen::kRunning);

  // A reply too large to keep makes a repeat run again; the byte bound drops the oldest replies.
  BMessage large(four_cc("thok"));
  large.AddData("IThink", B_DOUBLE_TYPE, std::string(400, 'x').data(), 400);
  ledger.Answered("app/a", "2", large);
  EXPECT_EQ(ledger.Admit("app/a", "2", &reply), Seen::kNew);
  BMessage medium(four_cc("thok"));
  medium.AddData("IThink", B_DOUBLE_TYPE, std::string(160, 'x').data(), 160);
  ledger.Answered("app/a", "3", medium);
  ledger.Answered("app/a", "old", medium);
  ledger.Answered("app/a", "2", medium);
  EXPECT_EQ(ledger.Admit("app/a", "3", &reply), Seen::kNew) << "the oldest reply went for the byte bound";
  EXPECT_EQ(ledger.Admit("app/a", "2", &reply), Seen::kAnswered);
}

}  // namespace
