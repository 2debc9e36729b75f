// A learn's memory through the real server under a tight --memory-budget (16 MiB, the learns' share 12 MiB): a
// learn is charged for the trainer's arrays up front, and one whose steps overflow takes the object path's
// memory more before it builds the objects: refused as an admission is when the whole can never fit, waiting
// while other learns hold the memory it lacks, until they give it back, a cancel or its time bound ends the
// wait. None of these stores anything. A LearnAndWait is charged for its call's received message as well,
// which it keeps until the learn answers it: a learn that fits the share through the envelope may not by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "protocol/cogniflux1_interface.h"
#include "protocol/protocol.h"
#include "tests/e2e/server_fixture.h"
#include "tests/platform/bus_test_client.h"

namespace e2e {
namespace {

using messaging_test::BusAnswer;
using messaging_test::BusTestClient;
using namespace protocol;

// XOR into 2-`hidden`-1. A learning rate and momentum of 1e300 make its steps overflow in the first pass, which
// sends the training to the object path; a learning rate of 1e-9 keeps it training for as long as it may.
BMessage Xor_Learn(int32 hidden, double rate, int32 max_passes, const char* token) {
  BMessage m = Learn_Request(kClient, {2, hidden, 1}, Xor_Inputs(), Xor_Outputs(), rate, rate > 1 ? rate : 0.9);
  m.AddInt32(kRandomSeed, 1);
  m.AddInt32(kMaxPasses, max_passes);
  m.AddString(kRequestToken, token);
  return m;
}

class LearnMemoryTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    StopServer();
    StartServer({"--memory-budget", "16"});
  }

  // The next reply that is not a progress report.
  BMessage Answer(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::optional<BMessage> reply = Reply(0, timeout);
    while (reply && reply->what == kLearnProgress) reply = Reply(0, timeout);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(BMessage());
  }

  std::string Error(const BMessage& reply) {
    const char* text = reply.FindString(kCognfluxErr);
    return text != nullptr ? text : "";
  }

  // A learn of 2-16000-1 (about 9 MiB) that trains until it is stopped, training once this returns.
  void Start_Holder() {
    BMessage holder = Xor_Learn(16000, 1e-9, 100'000'000, "holder");
    holder.AddInt32(kProgressInterval, 0);
    Send(std::move(holder));
    ASSERT_TRUE(Reply(kLearnProgress)) << "the long learn is not training";
  }

  void Cancel(const char* token) {
    BMessage cancel(kCancelRequest);
    cancel.AddString(kSignatureApp, kClient);
    cancel.AddString(kRequestToken, token);
    EXPECT_EQ(Send_Waiting(std::move(cancel)).what, kCancelReply);
  }

  // The next error reply, or none.
  std::optional<BMessage> Next_Error() { return Reply(kErrorReply); }

  // Checks that `text` is the refusal of a learn that can never fit the learns' 12 MiB, needing more.
  void Expect_Too_Large(const std::string& text) {
    const std::string start = std::string(kErrNetworkTooLarge) + ": the learn needs about ";
    const std::string end = " MiB, the memory budget for learns is 12 MiB (a share of the server's --memory-budget)";
    ASSERT_EQ(text.substr(0, start.size()), start) << text;
    ASSERT_GT(text.size(), start.size() + end.size()) << text;
    EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
    EXPECT_GT(std::stol(text.substr(start.size())), 12) << text;
  }
};

// A 10-4-10 learn of `patterns` patterns (20 values each) for one pass, kept unconverged: its patterns are
// nearly all it holds.
constexpr int32 kWide = 10;
std::vector<double> Values(int32 count, int32 step) {
  std::vector<double> values(size_t(count) * kWide);
  for (size_t i = 0; i < values.size(); ++i) values[i] = double((i * size_t(step)) % 13) / 13.0;
  return values;
}

// Through the envelope a learn of 28000 patterns (560000 values) is charged about 10 MiB and trains within the
// learns' 12 MiB; by LearnAndWait, whose call keeps its 4.5 MB of patterns until it is answered, it is charged
// about 14 MiB and refused with the admission's text, storing nothing; by LearnAndWait one of 20000 patterns,
// charged about 10 MiB, trains.
TEST_F(LearnMemoryTest, ALearnAndWaitIsChargedForTheMessageItsCallKeeps) {
  BusTestClient bus;
  ASSERT_TRUE(bus.ok());
  const struct {
    bool typed;
    int32 patterns;
    bool admitted;
  } cases[] = {{false, 28000, true}, {true, 28000, false}, {true, 20000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.typed ? "LearnAndWait" : "envelope") + " of " + std::to_string(c.patterns));
    const std::vector<double> inputs = Values(c.patterns, 7);
    const std::vector<double> targets = Values(c.patterns, 5);
    const std::vector<StoredFile> before = Files();
    std::string refusal;
    if (c.typed) {
      BBusValue layers = BBusValue::Array("u");
      for (uint32 size : {uint32(kWide), 4u, uint32(kWide)}) layers.AddItem(BBusValue::UInt32(size));
      BBusValue settings = BBusValue::Dictionary();
      settings.AddValue("layers", layers);
      settings.AddDouble("learning_rate", 0.5);
      settings.AddDouble("momentum", 0.9);
      settings.AddDouble("tolerance", 0.1);
      settings.AddUInt32("seed", 1);
      settings.AddUInt32("max_passes", 1);
      settings.AddBool("keep_unconverged", true);
      const BusAnswer answer =
          bus.Call(kCognifluxBusName, kCognifluxPath, kCognifluxInterface, "LearnAndWait",
                   {BBusValue::String(kClient), settings, BBusValue::Doubles(inputs), BBusValue::Doubles(targets)});
      ASSERT_TRUE(answer.arrived);
      if (!answer.error_name.empty()) {
        EXPECT_EQ(answer.error_name, Error_Name_For(kErrNetworkTooLarge));
        refusal = answer.error_message;
      }
    } else {
      Vectors in, out;
      for (int32 p = 0; p < c.patterns; ++p) {
        in.emplace_back(inputs.begin() + p * kWide, inputs.begin() + (p + 1) * kWide);
        out.emplace_back(targets.begin() + p * kWide, targets.begin() + (p + 1) * kWide);
      }
      BMessage learn = Learn_Request(kClient, {kWide, 4, kWide}, in, out);
      learn.AddInt32(kRandomSeed, 1);
      learn.AddInt32(kMaxPasses, 1);
      const char yes = 1;
      learn.AddData(kKeepUnconverged, B_BOOL_TYPE, &yes, 1);
      Send(std::move(learn));
      const BMessage reply = Answer();
      if (reply.what != kLearnReply) refusal = Error(reply);
    }
    if (c.admitted) {
      EXPECT_EQ(refusal, "");
      EXPECT_EQ(Files().size(), before.size() + 1);
    } else {
      Expect_Too_Large(refusal);
      Expect_Same_Files(before, Files());
    }
  }
}

// 2-10000-1 trains on its arrays within the 12 MiB (its objects alone would take more, and the learn was
// refused at once while it was charged for them); sent to the object path it needs about 18 MiB in all and is
// refused with the admission's text, storing nothing.
TEST_F(LearnMemoryTest, ALearnWhoseObjectsCanNeverFitIsRefusedAsItGoesToTheObjectPath) {
  BMessage fits = Xor_Learn(10000, 0.5, 1, "arrays");
  fits.AddInt32(kToleratedFailures, 4);
  Send(std::move(fits));
  const BMessage trained = Answer();
  ASSERT_EQ(trained.what, kLearnReply) << Error(trained);
  ASSERT_EQ(Files().size(), 1u);
  const std::vector<StoredFile> before = Files();

  Send(Xor_Learn(10000, 1e300, 5, "objects"));
  const BMessage refused = Answer();
  ASSERT_EQ(refused.what, kErrorReply);
  // The objects of 30000 links and 10003 neurons: some hundreds of bytes each, above the share.
  Expect_Too_Large(Error(refused));
  Expect_Same_Files(before, Files());
  EXPECT_TRUE(server_->WaitForOutput("as its training went to the object path", std::chrono::seconds(30), true))
      << server_->Stderr();

  // The memory of the refused learn is back: the learn that fitted fits again.
  BMessage again = Xor_Learn(10000, 0.5, 1, "arrays again");
  again.AddInt32(kToleratedFailures, 4);
  Send(std::move(again));
  const BMessage retrained = Answer();
  EXPECT_EQ(retrained.what, kLearnReply) << Error(retrained);
}

// While a long learn of about 9 MiB holds the memory, a learn of about 2.5 MiB on its arrays is admitted beside
// it; sent to the object path it needs about 7 MiB in all, which fits the share but not beside the other, so it
// waits: it answers only once the long learn is cancelled, and then trains its passes on the objects.
TEST_F(LearnMemoryTest, ALearnGoingToTheObjectPathWaitsForTheMemoryOthersHold) {
  Start_Holder();
  Send(Xor_Learn(4000, 1e300, 3, "overflows"));
  // Its pass on the arrays takes milliseconds; it then waits for the long learn's memory.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::optional<BMessage> early = Reply(kErrorReply, std::chrono::milliseconds(0));
  ASSERT_FALSE(early.has_value()) << "answered while the memory was held: " << Error(*early);

  Cancel("holder");
  std::vector<std::string> errors;
  int32 passes = -1;
  for (int i = 0; i < 2; ++i) {
    std::optional<BMessage> reply = Next_Error();
    ASSERT_TRUE(reply.has_value());
    errors.push_back(Error(*reply));
    if (errors.back() == kErrNotConverged) passes = reply->FindInt32(kPasses);
  }
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{kErrTrainingCancelled, kErrNotConverged}));
  EXPECT_EQ(passes, 3) << "the learn did not train its passes on the objects";
  EXPECT_TRUE(Files().empty());
}

// A cancel ends that wait at once, as it ends a wait at the start: the learn is answered "Training cancelled" and
// stores nothing, while the long learn trains on.
TEST_F(LearnMemoryTest, ACancelEndsTheWaitAtTheObjectPath) {
  Start_Holder();
  Send(Xor_Learn(4000, 1e300, 3, "overflows"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Cancel("overflows");
  std::optional<BMessage> cancelled = Next_Error();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(Error(*cancelled), kErrTrainingCancelled);
  EXPECT_TRUE(Files().empty());
  EXPECT_FALSE(Reply(kErrorReply, std::chrono::milliseconds(0)).has_value()) << "the long learn was stopped too";
}

// The wait ends at the learn's time bound too (so that learns waiting for each other's memory end): the
// learn is answered as one that reached its "time_limit" unconverged, and stores nothing.
TEST_F(LearnMemoryTest, TheTimeBoundEndsTheWaitAtTheObjectPath) {
  Start_Holder();
  BMessage bounded = Xor_Learn(4000, 1e300, 3, "overflows");
  bounded.AddDouble(kTimeLimit, 0.5);
  Send(std::move(bounded));
  std::optional<BMessage> reply = Next_Error();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Error(*reply), kErrNotConverged);
  EXPECT_EQ(reply->FindInt32(kPasses), 0);
  EXPECT_EQ(reply->FindDouble(kTimeLimit), 0.5);
  EXPECT_TRUE(server_->WaitForOutput("while it waited for the object path's memory", std::chrono::seconds(30), true))
      << server_->Stderr();
  EXPECT_TRUE(Files().empty());
}

}  // namespace
}  // namespace e2e
