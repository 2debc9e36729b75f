// Training through the server: the bounds, seeded reproducibility (also beside other requests), tolerated
// failures, the server's pattern limit and the default without one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backprop/cogniflux_network.h"
#include "backprop/training_pass.h"
#include "core/configuration.h"
#include "core/random.h"
#include "protocol/protocol.h"
#include "tests/e2e/server_fixture.h"

namespace e2e {
namespace {

using namespace protocol;

// Builds a learn of the four XOR patterns with a fixed seed. It sets no pass bound, so a caller
// whose network may not converge has to add kMaxPasses or rely on a bound of the server.
BMessage Xor(std::vector<int32> layers, int32 seed) {
  BMessage m = Learn_Request(kClient, layers, Xor_Inputs(), Xor_Outputs());
  m.AddInt32(kRandomSeed, seed);
  return m;
}

// One input always 1: three patterns ask for 1 and one contradicts them with 0. Within a tolerance of 0.4
// no output can satisfy both targets.
BMessage Contradictory(int32 seed) {
  // With the tolerance of 0.4 a target of 1 needs an output of at least 0.6 and a target of 0 one
  // of at most 0.4, so for the same input at least one of the four patterns fails.
  BMessage m = Learn_Request(kClient, {1, 1}, {{1}, {1}, {1}, {1}}, {{1}, {1}, {0}, {1}}, 0.5, 0.0, 0.4);
  m.AddInt32(kRandomSeed, seed);
  return m;
}

class TrainingTest : public ServerTest {};

TEST_F(TrainingTest, MaxPassesEndsTrainingWithoutStoring) {
  BMessage learn = Xor({2, 2, 1}, 5);  // no bias node: XOR on 2-2-1 never reaches 0.1
  learn.AddInt32(kMaxPasses, 50);
  EXPECT_EQ(Outcome(learn), "Training did not converge");
  EXPECT_TRUE(Files().empty());
  // The error text is the same for the time bound, so the server's own output has to show that it
  // was the pass bound of 50 that ended this training.
  EXPECT_TRUE(server_->WaitForOutput("after 50 passes", std::chrono::seconds(30), true)) << server_->Stderr();
}

TEST_F(TrainingTest, TheServersTimeBoundEndsTrainingWithoutStoring) {
  StopServer();
  StartServer({"--max-training-seconds", "0.2"});
  // The request carries no kMaxPasses and this network cannot converge, which leaves the server's
  // 0.2 seconds to end the training.
  EXPECT_EQ(Outcome(Xor({2, 2, 1}, 5)), "Training did not converge");
  EXPECT_TRUE(Files().empty());
}

TEST_F(TrainingTest, TheServersPatternLimitRefusesLargerRequests) {
  StopServer();
  StartServer({"--max-patterns", "3"});
  EXPECT_EQ(Outcome(Xor({2, 4, 1}, 1)),
            "input_values holds 4 patterns; this server takes at most 3 (its --max-patterns)");
  EXPECT_TRUE(Files().empty());
}

// Without --max-patterns only the memory budget bounds a learn's patterns: 20 000 of them (x0 above x1 or
// not, far more than the old fixed count) are trained and the network learned them.
TEST_F(TrainingTest, ALearnOfTwentyThousandPatternsIsTrainedByDefault) {
  Vectors inputs, outputs;
  for (int i = 0; i < 20'000; ++i) {
    const double x0 = (i * 37 % 1000) / 1000.0, x1 = (i * 91 % 997) / 997.0;
    inputs.push_back({x0, x1});
    outputs.push_back({x0 > x1 ? 0.9 : 0.1});
  }
  BMessage learn = Learn_Request(kClient, {2, 4, 1}, inputs, outputs, 0.5, 0.5, 0.4);
  learn.AddInt32(kRandomSeed, 20);
  learn.AddInt32(kMaxPasses, 5);
  const char keep = 1;
  learn.AddData(kKeepUnconverged, B_BOOL_TYPE, &keep, 1);
  ASSERT_EQ(Outcome(learn), "leok");
  EXPECT_EQ(Files().size(), 1u);
  Send(Think_Request(kClient, {{0.9, 0.1}, {0.1, 0.9}}));
  std::optional<BMessage> think = Reply(kThinkReply);
  ASSERT_TRUE(think);
  EXPECT_GT(think->FindDouble(kIThink, 0), 0.5);
  EXPECT_LT(think->FindDouble(kIThink, 1), 0.5);
}

TEST_F(TrainingTest, TheSameSeedGivesTheSameFileEvenBesideOtherRequests) {
  BMessage seeded = Xor({2, 4, 1}, 77);
  seeded.AddInt32(kMaxPasses, 200000);
  ASSERT_EQ(Outcome(seeded), "leok");
  // The same request again, while other learn and think requests build and load networks.
  BMessage other = Learn_Request("application/x-vnd.cogniflux-e2e-busy", {2, 8, 8, 1}, Xor_Inputs(), Xor_Outputs());
  other.AddInt32(kMaxPasses, 3000);
  for (int i = 0; i < 4; ++i) {
    // Nothing waits for a reply here, so these requests can still be in progress when the seeded
    // learns arrive. The thinks rely on the network that the first seeded learn has already
    // stored.
    Send(other);
    Send(Think_Request(kClient, {{0, 1}}));
  }
  Send(seeded);
  Send(seeded);
  int learned = 0;
  while (learned < 2) {
    std::optional<BMessage> reply = Reply();
    ASSERT_TRUE(reply);
    if (reply->what == kLearnReply) ++learned;
    if (reply->what == kErrorReply) FAIL() << reply->FindString(kCognfluxErr);
  }
  const std::vector<StoredFile> files = Files_Of(kClient);
  // One file comes from the first learn and two from the repeats. The busy learns use another
  // signature, so nothing they store is counted here.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].content, files[2].content);
  EXPECT_EQ(files[1].content, files[2].content);
  // And a different seed gives a different network.
  BMessage reseeded = Xor({2, 4, 1}, 78);
  reseeded.AddInt32(kMaxPasses, 200000);
  ASSERT_EQ(Outcome(reseeded), "leok");
  // The files are read again because the earlier list predates this learn; the newest is taken to
  // be last.
  EXPECT_NE(Files_Of(kClient).back().content, files[2].content);
}

TEST_F(TrainingTest, ToleratedFailuresLetContradictoryDataTrain) {
  BMessage strict = Contradictory(9);
  strict.AddInt32(kMaxPasses, 500);
  EXPECT_EQ(Outcome(strict), "Training did not converge");
  EXPECT_TRUE(Files().empty());

  BMessage tolerant = Contradictory(9);
  // One tolerated failure lets training end once three of the four patterns are learned.
  tolerant.AddInt32(kToleratedFailures, 1);
  tolerant.AddInt32(kMaxPasses, 100000);
  Send(tolerant);
  std::optional<BMessage> reply = Reply();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->what, kLearnReply) << reply->FindString(kCognfluxErr);

  // The same training done here with the library gives the passes and the unlearned count.
  std::vector<double> in = {1}, up = {1}, down = {0};
  Configuration p1(1, 1, 1, in.data(), up.data()), p2(1, 1, 2, in.data(), up.data()),
      p3(1, 1, 3, in.data(), down.data()), p4(1, 1, 4, in.data(), up.data());
  Configuration* table[] = {&p1, &p2, &p3, &p4};
  std::unique_ptr<Server_Network> network;
  {
    // The lock spans both seeding and construction: the initial weights come from the shared
    // random sequence, and a draw by other code in between would change them.
    std::lock_guard<std::mutex> lock(Random_Mutex());
    srand(9);
    int layers[] = {1, 1};
    network = std::make_unique<Server_Network>(0.5, 0.0, 2, layers);
  }
  int32 passes = 0, unlearned = 0;
  do {
    // Train_Pass gives the number of patterns learned, so 3 learned leaves 1 unlearned and ends
    // the loop. The loop has no pass bound of its own; it relies on the server having just
    // converged with the same seed and settings.
    unlearned = 4 - Train_Pass(*network, table, 4, 0.4);
    ++passes;
  } while (unlearned > 1);
  EXPECT_EQ(reply->FindInt32(kPasses), passes);
  EXPECT_EQ(reply->FindInt32(kUnlearned), unlearned);
  EXPECT_EQ(unlearned, 1);
  ASSERT_EQ(Files().size(), 1u);
}

TEST_F(TrainingTest, ZeroToleratedFailuresTrainsExactlyAsWithoutTheField) {
  BMessage plain = Xor({2, 4, 1}, 21);
  plain.AddInt32(kMaxPasses, 200000);
  BMessage zero = Xor({2, 4, 1}, 21);
  zero.AddInt32(kMaxPasses, 200000);
  zero.AddInt32(kToleratedFailures, 0);
  Send(plain);
  std::optional<BMessage> first = Reply(kLearnReply);
  ASSERT_TRUE(first);
  // Sent only after the first reply, so the two learns run one after the other and differ only in
  // the field under test.
  Send(zero);
  std::optional<BMessage> second = Reply(kLearnReply);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->FindInt32(kPasses), second->FindInt32(kPasses));
  EXPECT_EQ(second->FindInt32(kUnlearned), 0);
  const std::vector<StoredFile> files = Files_Of(kClient);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].content, files[1].content);
}

}  // namespace
}  // namespace e2e
