// The status and cancel requests served from the parts they are handed, with no application object: what a
// cancel takes out of the queue and stops, what its client hears, and what the status reports.
#include "server/requests/control_requests.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "platform/os.h"
#include "protocol/protocol.h"
#include "server/base/memory_budget.h"
#include "server/requests/request_ledger.h"
#include "server/requests/server_parts.h"
#include "server/work/running_learns.h"
#include "server/work/work_queue.h"
#include "tests/server/reply_collector.h"
#include "tests/support/private_bus_environment.h"

namespace {

::testing::Environment* const bus_environment =
    ::testing::AddGlobalTestEnvironment(new test_support::PrivateBusEnvironment);

// Both signatures are used side by side so that a test can tell a cancel that matches on the
// signature from one that takes everything.
constexpr const char* kClient = "application/x-vnd.cogniflux-control-test";
constexpr const char* kOther = "application/x-vnd.cogniflux-control-other";

// Hands the functions under test a ServerParts built by hand. GoogleTest makes a fresh fixture for
// every test, so one that sets a part to null does not affect the next.
class ControlRequestsTest : public ::testing::Test {
 protected:
  // The tests push at most three learns, each with a 1 as third argument, so these limits are
  // never what makes a Push fail.
  ControlRequestsTest() : learn_queue_(100, 1 << 20), think_queue_(100, 1 << 20), ledger_(RequestLedger::Bounds{}) {
    parts_.learns = &learns_;
    parts_.ledger = &ledger_;
    parts_.learn_queue = &learn_queue_;
    parts_.think_queue = &think_queue_;
    parts_.facts.data_directory = "/srv/cfx";
    // system_time() counts microseconds, so the server appears to have started two seconds ago and
    // the status must report an uptime of at least 2.0.
    parts_.facts.start_time = system_time() - 2'000'000;
    parts_.facts.open_lines = [] { return 3; };
  }

  // A null token leaves the field out of the message altogether. The ASSERT only returns from this
  // helper, so a refused push marks the test as failed but the test body runs on.
  void Queue_Learn(const char* signature, const char* token) {
    auto request = std::make_unique<BMessage>(protocol::kLearnRequest);
    request->AddString(protocol::kSignatureApp, signature);
    if (token != nullptr) request->AddString(protocol::kRequestToken, token);
    std::string refusal;
    ASSERT_TRUE(learn_queue_.Push(request, signature, 1, &refusal)) << refusal;
  }

  // The message carries the same signature that the tests pass beside it as kClient, so the two
  // agree.
  BMessage Request(uint32 what, const char* token = nullptr) {
    BMessage request(what);
    request.AddString(protocol::kSignatureApp, kClient);
    if (token != nullptr) request.AddString(protocol::kRequestToken, token);
    return request;
  }

  // The reply carries the status as JSON text in one string field. EXPECT is used because ASSERT
  // cannot stand in a function that returns a value, and text that does not parse makes parse
  // throw, which fails the test.
  nlohmann::json Status() {
    const LoopAnswer answer = Answer_Status(Request(protocol::kStatusRequest), kClient, parts_);
    EXPECT_EQ(answer.reply.what, protocol::kStatusReply);
    return nlohmann::json::parse(answer.reply.FindString(protocol::kServerStatus));
  }

  RunningLearns learns_;
  WorkQueue learn_queue_;
  WorkQueue think_queue_;
  RequestLedger ledger_;
  // Holds plain pointers to the members above, so a test changes what the server has by changing
  // this struct, not the members.
  ServerParts parts_;
};

TEST_F(ControlRequestsTest, ACancelTakesOutTheWaitingLearnsAndStopsTheRunningOnesOfItsSignature) {
  test_support::ReplyCollector client(kClient);
  // The errors for the waiting learns go to the application with this signature, so it has to be
  // running before the cancel is answered.
  ASSERT_TRUE(client.Wait_Running());
  Queue_Learn(kClient, "t1");
  Queue_Learn(kClient, "t2");
  // The same token as the first learn but another signature: it must stay, which shows that a
  // token alone does not identify a learn.
  Queue_Learn(kOther, "t1");
  LearnRegistration running(&learns_, kClient, "t3");
  LearnRegistration others(&learns_, kOther, nullptr);

  const LoopAnswer answer = Answer_Cancel(Request(protocol::kCancelRequest), kClient, parts_);
  EXPECT_EQ(answer.reply.what, protocol::kCancelReply);
  // Two waiting (t1, t2) and one running (t3) belong to kClient; the two learns of kOther are not
  // counted.
  EXPECT_EQ(answer.reply.FindInt32(protocol::kCancelled), 3);
  EXPECT_EQ(answer.outcome, "3 cancelled (1 running, 2 waiting)");
  EXPECT_TRUE(running.Stopped());
  EXPECT_FALSE(others.Stopped()) << "another signature's learn runs on";
  EXPECT_EQ(learn_queue_.Waiting(), 1) << "another signature's learn still waits";
  // Next is asked twice, so the errors must arrive in the order the learns were queued, each with
  // the token of its own learn.
  for (const char* token : {"t1", "t2"}) {
    std::optional<BMessage> told = client.Next(protocol::kErrorReply);
    ASSERT_TRUE(told) << "the client of " << token << " hears why its learn is not served";
    EXPECT_STREQ(told->FindString(protocol::kCognfluxErr), protocol::kErrTrainingCancelled);
    EXPECT_STREQ(told->FindString(protocol::kRequestToken), token);
  }
}

TEST_F(ControlRequestsTest, ACancelWithATokenTakesOnlyThatLearn) {
  test_support::ReplyCollector client(kClient);
  ASSERT_TRUE(client.Wait_Running());
  Queue_Learn(kClient, "t1");
  Queue_Learn(kClient, "t2");
  LearnRegistration running(&learns_, kClient, "t3");

  // Of the client's three learns only the waiting t2 matches, so the count is 1, t1 stays in the
  // line and the running t3 goes on.
  const LoopAnswer answer = Answer_Cancel(Request(protocol::kCancelRequest, "t2"), kClient, parts_);
  EXPECT_EQ(answer.reply.FindInt32(protocol::kCancelled), 1);
  EXPECT_FALSE(running.Stopped());
  EXPECT_EQ(learn_queue_.Waiting(), 1);
  std::optional<BMessage> told = client.Next(protocol::kErrorReply);
  ASSERT_TRUE(told);
  EXPECT_STREQ(told->FindString(protocol::kRequestToken), "t2");
}

// A null learn queue means there is nothing waiting to look through; the count then comes from the
// running learns alone. The learn has no token, and a cancel without one still reaches it.
TEST_F(ControlRequestsTest, ACancelWithoutQueuesStillStopsTheRunningLearns) {
  parts_.learn_queue = nullptr;
  LearnRegistration running(&learns_, kClient, nullptr);
  const LoopAnswer answer = Answer_Cancel(Request(protocol::kCancelRequest), kClient, parts_);
  EXPECT_EQ(answer.reply.FindInt32(protocol::kCancelled), 1);
  EXPECT_TRUE(running.Stopped());
}

TEST_F(ControlRequestsTest, TheStatusTellsWhatItIsHanded) {
  Queue_Learn(kClient, nullptr);
  LearnRegistration running(&learns_, kOther, "t9");
  // The numbers 4, 12 and 3 all differ, so a status that mixed up patterns, pass and learned would
  // fail below.
  running.Set_Patterns(4);
  running.After_Pass(12, 3);

  const nlohmann::json status = Status();
  EXPECT_EQ(status["data_directory"], "/srv/cfx");
  // A lower bound only, since time goes on between the fixture's constructor and this request.
  EXPECT_GE(status["uptime_seconds"].get<double>(), 2.0);
  EXPECT_EQ(status["learn_waiting"], 1);
  EXPECT_EQ(status["think_waiting"], 0);
  EXPECT_EQ(status["direct_lines"], 3);
  // The learn belongs to kOther although kClient asks: the status covers every signature. The size
  // is asserted first because indexing a const JSON array past its end is undefined.
  ASSERT_EQ(status["running"].size(), 1u);
  EXPECT_EQ(status["running"][0]["signature"], kOther);
  EXPECT_EQ(status["running"][0]["request_token"], "t9");
  EXPECT_EQ(status["running"][0]["pass"], 12);
  EXPECT_EQ(status["running"][0]["learned"], 3);
  EXPECT_EQ(status["running"][0]["patterns"], 4);
}

TEST_F(ControlRequestsTest, TheStatusOfAServerWithoutQueuesOrLinesCountsNone) {
  parts_.learn_queue = nullptr;
  parts_.think_queue = nullptr;
  // With nothing to call, the count of lines must come out as 0 instead of the call being tried.
  parts_.facts.open_lines = nullptr;
  const nlohmann::json status = Status();
  EXPECT_EQ(status["learn_waiting"], 0);
  EXPECT_EQ(status["think_waiting"], 0);
  EXPECT_EQ(status["direct_lines"], 0);
  EXPECT_TRUE(status["running"].empty());
}

}  // namespace
