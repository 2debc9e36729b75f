// The protocol seen from a client: error texts in the order of the checks, the acknowledgement, requests
// without a signature, the think reply's fields, the request token and progress messages.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "tests/e2e/server_fixture.h"

namespace e2e {
namespace {

using namespace protocol;

// A learnable request: a 2-1 network on one pattern, bounded so that a bad seed cannot hang a test.
BMessage Small_Learn() {
  BMessage m = Learn_Request(kClient, {2, 1}, {{1, 0}}, {{0.9}}, 0.5, 0.0, 0.2);
  m.AddInt32(kMaxPasses, 100000);
  // The fixed seed gives each learn the same starting weights. Tests that train this request twice
  // rely on it when they compare the stored files byte for byte.
  m.AddInt32(kRandomSeed, 1);
  return m;
}

// One way to spoil a good request: `change` is applied to a fresh Small_Learn, and `expected` is
// the whole error text, not a part of it.
struct ErrorCase {
  const char* name;
  std::function<void(BMessage*)> change;
  const char* expected;
};

// A learn that can never converge, whatever its weights: one input with two opposite targets. It trains for
// all its `passes`.
BMessage Endless_Learn(int32 passes) {
  // For given weights both patterns produce the same output, and no number is near both 0 and 1.
  // No seed is set, since the outcome does not depend on it.
  BMessage m = Learn_Request(kClient, {2, 2, 1}, {{1, 0}, {1, 0}}, {{0}, {1}});
  m.AddInt32(kMaxPasses, passes);
  return m;
}

class ProtocolTest : public ServerTest {
 protected:
  // Sends an endless learn asking for progress after every pass; gives its progress messages and, in *end,
  // the reply that followed them.
  std::vector<BMessage> Unconverged_Progress(int32 passes, std::optional<BMessage>* end) {
    BMessage learn = Endless_Learn(passes);
    learn.AddInt32(kProgressInterval, 0);
    Send(learn);
    std::vector<BMessage> reports;
    // Each message is taken in turn until one is not a progress report. That one stays in *end,
    // which is empty if no message came, so callers must check it before they read it.
    for (*end = Reply(); *end && (*end)->what == kLearnProgress; *end = Reply()) reports.push_back(**end);
    return reports;
  }
};

TEST_F(ProtocolTest, LearnErrorTextsComeInTheOrderOfTheChecks) {
  // Several cases carry two faults at once. The expected text names the one that is checked first,
  // and this is what fixes the order: with both momentum_term and tolerance gone, only
  // momentum_term is reported.
  const std::vector<ErrorCase> cases = {
      {"no learning_rate", [](BMessage* m) { m->RemoveName(kLearningRate); }, "learning_rate not found"},
      {"float learning_rate",
       [](BMessage* m) {
         // The field is there but as a float. A lookup for a double does not convert it, so the
         // error is the same as for a missing field.
         m->RemoveName(kLearningRate);
         m->AddFloat(kLearningRate, 0.5f);
       },
       "learning_rate not found"},
      {"no momentum_term, no tolerance",
       [](BMessage* m) {
         m->RemoveName(kMomentumTerm);
         m->RemoveName(kTolerance);
       },
       "momentum_term not found"},
      {"no tolerance", [](BMessage* m) { m->RemoveName(kTolerance); }, "Tolerance not found"},
      {"no layers, no inputs",
       [](BMessage* m) {
         m->RemoveName(kNeuronsInLayer);
         m->RemoveName(kInputValues);
       },
       "Can't evaluate number of layers"},
      {"no inputs, no outputs",
       [](BMessage* m) {
         m->RemoveName(kInputValues);
         m->RemoveName(kOutputValues);
       },
       "input_values not found"},
      {"no outputs", [](BMessage* m) { m->RemoveName(kOutputValues); }, "output_values not found"},
      {"3 inputs, 2 outputs",
       [](BMessage* m) {
         // Small_Learn already has one input and one output, so two more inputs and one more
         // output make 3 against 2. All the vectors have the right length, which leaves the count
         // as the only fault.
         Add_Vector(m, kInputValues, {0, 1});
         Add_Vector(m, kInputValues, {1, 1});
         Add_Vector(m, kOutputValues, {0.5});
       },
       "number of input pattern not equal to number of output pattern"},
      {"one layer",
       [](BMessage* m) {
         // The two layer items are replaced by a single one. Adding without removing would have
         // made a third layer instead.
         m->RemoveName(kNeuronsInLayer);
         m->AddInt32(kNeuronsInLayer, 2);
       },
       "neurons_in_layer must give at least two layers (input and output)"},
      {"short input item",
       [](BMessage* m) {
         m->RemoveName(kInputValues);
         Add_Vector(m, kInputValues, {1});
       },
       "input_values item 0 holds 1 doubles; the input layer has 2 neurons"},
      {"negative tolerated_failures", [](BMessage* m) { m->AddInt32(kToleratedFailures, -1); },
       "tolerated_failures must be between 0 and the number of patterns (1)"},
  };
  for (const ErrorCase& c : cases) {
    BMessage request = Small_Learn();
    c.change(&request);
    EXPECT_EQ(Outcome(request), c.expected) << c.name;
  }
  EXPECT_TRUE(Files().empty()) << "a refused request stored something";
}

TEST_F(ProtocolTest, ThinkErrorTexts) {
  // This must come before the learn below: the store is still empty, so a well-formed think fails
  // for want of a network. The later cases need a stored network to get as far as the check of the
  // inputs.
  EXPECT_EQ(Outcome(Think_Request(kClient, {{1, 0}})), "Entry of NetworkFile Not Found");
  ASSERT_EQ(Outcome(Small_Learn()), "leok");
  EXPECT_EQ(Outcome(Think_Request(kClient, {})), "input_values BMessage not found");
  BMessage floats = Think_Request(kClient, {});
  floats.AddFloat(kInputValues, 1.0f);
  EXPECT_EQ(Outcome(floats), "input_values BMessage not found");
  // Item 0 is complete and item 1 is short by one. The whole request is refused, with the index of
  // the bad item, and there is no partial answer for the good one.
  EXPECT_EQ(Outcome(Think_Request(kClient, {{1, 0}, {1}})),
            "input_values item 1 holds 1 doubles; the input layer has 2 neurons");
}

TEST_F(ProtocolTest, OnlyAWaitingSenderIsAcknowledged) {
  // The synchronous answer is only the acknowledgement. The result of the learn comes afterwards
  // as a separate message to the client, so it must be taken from the queue before the next step.
  BMessage answer = Send_Waiting(Small_Learn());
  EXPECT_EQ(answer.what, kAcknowledgement);
  EXPECT_STREQ(answer.FindString(kGetIt), "Your request is in loop");
  std::optional<BMessage> reply = Reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->what, kLearnReply);

  // Another what-code sent synchronously is acknowledged too.
  EXPECT_EQ(Send_Waiting(BMessage(four_cc("zzzz"))).what, kAcknowledgement);

  // Sent asynchronously, the request brings the worker reply and nothing else.
  Send(Small_Learn());
  reply = Reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->what, kLearnReply);
  EXPECT_EQ(Outcome(Think_Request(kClient, {{1, 0}})), "thok");
  // The think before this has made a full round trip, which gives a stray acknowledgement of the
  // asynchronous sends time to arrive. An empty queue then means that there was none.
  EXPECT_EQ(client_->Count(), 0u);
}

TEST_F(ProtocolTest, ARequestWithoutSignatureGetsOnlyTheAcknowledgement) {
  BMessage learn = Small_Learn();
  // The signature is what tells the server whom to send the result to. Without it only the
  // synchronous answer can reach the sender.
  learn.RemoveName(kSignatureApp);
  EXPECT_EQ(Send_Waiting(learn).what, kAcknowledgement);
  BMessage think = Think_Request(kClient, {{1, 0}});
  think.RemoveName(kSignatureApp);
  EXPECT_EQ(Send_Waiting(think).what, kAcknowledgement);
  // Both workers have ended once the server has logged them; neither sent anything.
  EXPECT_TRUE(server_->WaitForOutput("learn from (no signature_app): no reply", std::chrono::seconds(30), true));
  EXPECT_TRUE(server_->WaitForOutput("think from (no signature_app): no reply", std::chrono::seconds(30), true));
  // A normal think serves two ends here. Its error shows that the learn without a signature stored
  // nothing under kClient, and being the next message in the queue it shows that nothing else
  // arrived before it.
  EXPECT_EQ(Outcome(Think_Request(kClient, {{1, 0}})), "Entry of NetworkFile Not Found");
  EXPECT_EQ(client_->Count(), 0u);
  EXPECT_TRUE(Files().empty());
}

TEST_F(ProtocolTest, LearnThenThinkGivesTheFieldsInOrder) {
  BMessage learn = Learn_Request(kClient, {2, 4, 1}, Xor_Inputs(), Xor_Outputs());
  learn.AddInt32(kRandomSeed, 7);
  learn.AddInt32(kMaxPasses, 200000);
  Send(learn);
  std::optional<BMessage> learned = Reply();
  ASSERT_TRUE(learned);
  ASSERT_EQ(learned->what, kLearnReply) << learned->FindString(kCognfluxErr);
  EXPECT_STREQ(learned->FindString(kLearningResult), "OK");
  EXPECT_GT(learned->FindInt32(kPasses), 0);
  EXPECT_EQ(learned->FindInt32(kUnlearned), 0);

  BMessage think = Think_Request(kClient, {{0, 0, 99}, {0, 1}, {1, 0}, {1, 1}});  // extra doubles are ignored
  Send(think);
  std::optional<BMessage> thought = Reply();
  ASSERT_TRUE(thought);
  ASSERT_EQ(thought->what, kThinkReply) << thought->FindString(kCognfluxErr);
  const std::vector<std::string> expected_order = {kYouSend, kIThink, kNumberScheme, kInputNeurons, kOutputNeurons};
  std::vector<std::string> order;
  const char* name = nullptr;
  type_code type = 0;
  int32 count = 0;
  for (int32 i = 0; thought->GetInfo(B_ANY_TYPE, i, &name, &type, &count) == B_OK; ++i) order.push_back(name);
  EXPECT_EQ(order, expected_order);
  ASSERT_EQ(thought->GetInfo(kYouSend, &type, &count), B_OK);
  EXPECT_EQ(type, B_DOUBLE_TYPE);
  // Four patterns of two inputs give 8 values, so the 99 in the first item has been dropped and
  // not echoed. The outputs are 4, one for each pattern.
  EXPECT_EQ(count, 8);
  ASSERT_EQ(thought->GetInfo(kIThink, &type, &count), B_OK);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(thought->FindInt32(kNumberScheme), 4);
  EXPECT_EQ(thought->FindInt32(kInputNeurons), 2);
  EXPECT_EQ(thought->FindInt32(kOutputNeurons), 1);
  const std::vector<double> sent = {0, 0, 0, 1, 1, 0, 1, 1};
  for (int32 i = 0; i < 8; ++i) EXPECT_EQ(thought->FindDouble(kYouSend, i), sent[size_t(i)]) << i;
  const Vectors targets = Xor_Outputs();
  // The learn ended with no unlearned pattern, so each output lies within the tolerance it was
  // trained with, 0.1, of its target.
  for (int32 k = 0; k < 4; ++k) EXPECT_NEAR(thought->FindDouble(kIThink, k), targets[size_t(k)][0], 0.1) << k;

  const std::vector<StoredFile> files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].generation, 0);
  EXPECT_EQ(files[0].signature, kClient);
  EXPECT_EQ(files[0].id, 0);
  // The name of the stored file consists of digits and hyphens only; any other character would be
  // found here.
  EXPECT_EQ(files[0].leaf.find_first_not_of("0123456789-"), std::string::npos) << files[0].leaf;
}

TEST_F(ProtocolTest, EveryReplyCarriesTheRequestToken) {
  BMessage learn = Small_Learn();
  learn.AddString(kRequestToken, "token-learn");
  // Progress is asked for so that this one learn yields all three kinds of message to check: the
  // acknowledgement, a progress report and the final reply.
  learn.AddInt32(kProgressInterval, 0);
  BMessage ack = Send_Waiting(learn);
  EXPECT_STREQ(ack.FindString(kRequestToken), "token-learn");
  std::optional<BMessage> progress = Reply(kLearnProgress);
  ASSERT_TRUE(progress);
  EXPECT_STREQ(progress->FindString(kRequestToken), "token-learn");
  std::optional<BMessage> learned = Reply(kLearnReply);
  ASSERT_TRUE(learned);
  EXPECT_STREQ(learned->FindString(kRequestToken), "token-learn");

  BMessage think = Think_Request(kClient, {{1, 0}});
  think.AddString(kRequestToken, "token-think");
  Send(think);
  std::optional<BMessage> thought = Reply(kThinkReply);
  ASSERT_TRUE(thought);
  EXPECT_STREQ(thought->FindString(kRequestToken), "token-think");

  // The last argument asks for a network that is not stored, although one exists by now. That
  // gives an error reply, the remaining kind that has to carry the token.
  BMessage bad = Think_Request(kClient, {{1, 0}}, 1);
  bad.AddString(kRequestToken, "token-error");
  Send(bad);
  std::optional<BMessage> error = Reply(kErrorReply);
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->FindString(kCognfluxErr), "Entry of NetworkFile Not Found");
  EXPECT_STREQ(error->FindString(kRequestToken), "token-error");

  // Without a token no reply has one.
  Send(Think_Request(kClient, {{1, 0}}));
  thought = Reply(kThinkReply);
  ASSERT_TRUE(thought);
  EXPECT_FALSE(thought->HasData(kRequestToken, B_STRING_TYPE));
}

TEST_F(ProtocolTest, ProgressMessagesReportPassesAndDoNotChangeTheResult) {
  // An interval of 0 asks for every pass; the server reports the first pass and then at most every 50 ms.
  std::optional<BMessage> end;
  const std::vector<BMessage> reports = Unconverged_Progress(1'000'000, &end);
  ASSERT_TRUE(end);
  ASSERT_EQ(end->what, kErrorReply);
  EXPECT_STREQ(end->FindString(kCognfluxErr), "Training did not converge");
  EXPECT_TRUE(Files().empty());
  ASSERT_GE(reports.size(), 2u) << "a training of a million passes lasts longer than one interval";
  EXPECT_EQ(reports[0].FindInt32(kProgressPass), 1);
  double previous_seconds = -1;
  int32 previous_pass = 0;
  // The pass numbers must rise strictly, so no pass is reported twice. With two opposite targets
  // at most one pattern can count as learned, hence the bound below 2.
  for (const BMessage& progress : reports) {
    EXPECT_GT(progress.FindInt32(kProgressPass), previous_pass);
    EXPECT_LE(progress.FindInt32(kProgressPass), 1'000'000);
    EXPECT_EQ(progress.FindInt32(kProgressPatterns), 2);
    EXPECT_GE(progress.FindInt32(kProgressLearned), 0);
    EXPECT_LT(progress.FindInt32(kProgressLearned), 2);
    double seconds = -1;
    EXPECT_EQ(progress.FindDouble(kProgressSeconds, &seconds), B_OK);
    // The first report has no predecessor and is skipped by the negative start value. The small
    // allowance absorbs rounding when two times in seconds are subtracted.
    if (previous_seconds >= 0) {
      EXPECT_GE(seconds - previous_seconds, 0.05 - 1e-9);
    }
    previous_seconds = seconds;
    previous_pass = progress.FindInt32(kProgressPass);
  }

  // A long interval gives one report, after the first pass; the network is the one trained without reports.
  BMessage quiet = Small_Learn();
  ASSERT_EQ(Outcome(quiet), "leok");
  BMessage reported = Small_Learn();
  // The interval is an hour in milliseconds, far longer than this training. After the report of
  // the first pass the very next message must be the learn reply, which is why Reply is called
  // without a code.
  reported.AddInt32(kProgressInterval, 3'600'000);
  Send(reported);
  std::optional<BMessage> first = Reply();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->what, kLearnProgress);
  EXPECT_EQ(first->FindInt32(kProgressPass), 1);
  std::optional<BMessage> done = Reply();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->what, kLearnReply);
  const std::vector<StoredFile> files = Files_Of(kClient);
  ASSERT_EQ(files.size(), 2u);
  // Same request and same seed, once without reports and once with them: equal bytes show that
  // reporting does not influence the training.
  EXPECT_EQ(files[0].content, files[1].content);
}

TEST_F(ProtocolTest, NoProgressMessageIsSentWhileTheClientHasNotTakenTheLastOne) {
  // A client whose loop stops for a while on the first progress message.
  client_.reset();
  // The old collector has to be gone already: an assignment alone would build the new one first,
  // and for a moment two would hold the same signature. The flag lives inside the lambda, hence
  // `mutable`, and makes only the first progress message block the loop.
  client_ = std::make_unique<test_support::ReplyCollector>(kClient, [stalled = false](const BMessage& message) mutable {
    if (message.what == kLearnProgress && !stalled) {
      stalled = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
  });
  ASSERT_EQ(client_->InitCheck(), B_OK);
  std::optional<BMessage> end;
  std::vector<double> seconds;
  // The helper returns after the last message, so `end` is filled before the body runs. The 3
  // million passes are there to keep the training going well beyond the 600 ms of the stall.
  for (const BMessage& progress : Unconverged_Progress(3'000'000, &end)) {
    seconds.push_back(progress.FindDouble(kProgressSeconds));
  }
  ASSERT_TRUE(end);
  EXPECT_STREQ(end->FindString(kCognfluxErr), "Training did not converge");
  ASSERT_GE(seconds.size(), 2u) << "the training outlasts the stall";
  // Reports at the interval would have queued up during the stall and come right after the first.
  EXPECT_GE(seconds[1] - seconds[0], 0.5) << "a report was sent while the client had not taken the first";
}

TEST_F(ProtocolTest, ARepeatedTokenIsAnsweredAsTheFirstRequestWasAndNotServedTwice) {
  // A repeat while the first runs: only acknowledged; the first one's reply answers both.
  BMessage slow = Endless_Learn(1'000'000);
  slow.AddString(kRequestToken, "retry-slow");
  // The identical message is sent twice while the first is still training; its million passes make
  // sure of that. Both senders get an acknowledgement, but only one error reply is due.
  EXPECT_EQ(Send_Waiting(slow).what, kAcknowledgement);
  EXPECT_EQ(Send_Waiting(slow).what, kAcknowledgement);
  std::optional<BMessage> first = Reply(kErrorReply);
  ASSERT_TRUE(first);
  EXPECT_STREQ(first->FindString(kCognfluxErr), "Training did not converge");
  EXPECT_STREQ(first->FindString(kRequestToken), "retry-slow");
  EXPECT_TRUE(server_->WaitForOutput("a repeat of request \"retry-slow\", which is still being served",
                                     std::chrono::seconds(30), true))
      << server_->Stderr();
  // A repeat after the reply: the same reply again, and nothing trained.
  Send(slow);
  // The first request has been answered by now, so this repeat takes another path than the one
  // above: it is given the earlier reply again, with the same token.
  std::optional<BMessage> again = Reply(kErrorReply);
  ASSERT_TRUE(again);
  EXPECT_STREQ(again->FindString(kCognfluxErr), "Training did not converge");
  EXPECT_STREQ(again->FindString(kRequestToken), "retry-slow");

  // A learn that stored a network: its repeat stores no second one.
  BMessage learn = Small_Learn();
  learn.AddString(kRequestToken, "retry-learn");
  // The first round trains and stores. The other two must get a learn reply as well, yet the
  // single file counted after the loop shows that they did not train again.
  for (int i = 0; i < 3; ++i) {
    Send(learn);
    std::optional<BMessage> learned = Reply(kLearnReply);
    ASSERT_TRUE(learned) << i;
    EXPECT_STREQ(learned->FindString(kRequestToken), "retry-learn");
  }
  EXPECT_EQ(Files_Of(kClient).size(), 1u);

  // The same token from another client is that client's own.
  BMessage other = Small_Learn();
  other.RemoveName(kSignatureApp);
  other.AddString(kSignatureApp, "application/x-vnd.cogniflux-e2e-other");
  other.AddString(kRequestToken, "retry-learn");
  EXPECT_EQ(Send_Waiting(other).what, kAcknowledgement);
  // No collector is registered for this signature, so there is no reply to wait for. The test
  // watches the store instead, and the deadline on the steady clock keeps a learn that stores
  // nothing from hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Files_Of("application/x-vnd.cogniflux-e2e-other").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Files_Of("application/x-vnd.cogniflux-e2e-other").size(), 1u);
}

// A token names one request: sent again with other fields it is refused, and the first request is answered
// as before, however often it is repeated.
TEST_F(ProtocolTest, ATokenUsedForAnotherRequestIsRefusedAndTheFirstIsAnsweredAsBefore) {
  ASSERT_EQ(Outcome(Small_Learn()), "leok");
  const std::string refused = "Request refused: request_token was used for another request";
  const auto think = [](const Vectors& inputs) {
    BMessage m = Think_Request(kClient, inputs);
    m.AddString(kRequestToken, "reused");
    return m;
  };
  Send(think({{0, 1}}));
  std::optional<BMessage> first = Reply();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->what, kThinkReply) << first->FindString(kCognfluxErr);

  // Waiting for the send, the refusal comes in place of the acknowledgement; not waiting, to the client.
  const BMessage answer = Send_Waiting(think({{1, 1}}));
  EXPECT_EQ(answer.what, kErrorReply);
  EXPECT_STREQ(answer.FindString(kCognfluxErr), refused.c_str());
  EXPECT_STREQ(answer.FindString(kRequestToken), "reused");
  Send(think({{1, 1}, {0, 1}}));
  std::optional<BMessage> other = Reply();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->what, kErrorReply);
  EXPECT_STREQ(other->FindString(kCognfluxErr), refused.c_str());
  EXPECT_STREQ(other->FindString(kRequestToken), "reused");

  EXPECT_EQ(Send_Waiting(think({{0, 1}})).what, kAcknowledgement);
  std::optional<BMessage> again = Reply();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->what, kThinkReply);
  EXPECT_EQ(again->FindDouble(kIThink), first->FindDouble(kIThink));
  EXPECT_EQ(again->FindDouble(kYouSend, 0), 0.0);
  EXPECT_EQ(again->FindDouble(kYouSend, 1), 1.0);
  EXPECT_TRUE(server_->WaitForOutput("a repeat of request \"reused\": its reply sent again", std::chrono::seconds(30),
                                     true))
      << server_->Stderr();

  // A learn under a token used before, with other fields, trains and stores nothing.
  BMessage learn = Small_Learn();
  learn.AddString(kRequestToken, "reused-learn");
  ASSERT_EQ(Outcome(learn), "leok");
  ASSERT_EQ(Files_Of(kClient).size(), 2u);
  BMessage changed = Small_Learn();
  changed.RemoveName(kRandomSeed);
  changed.AddInt32(kRandomSeed, 2);
  changed.AddString(kRequestToken, "reused-learn");
  EXPECT_EQ(Outcome(changed), refused);
  EXPECT_EQ(Files_Of(kClient).size(), 2u);
}

}  // namespace
}  // namespace e2e
