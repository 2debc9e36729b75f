// The training loop: its end rule with tolerated failures and its bounds.
#include "server/training_loop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "backprop/training_pass.h"
#include "core/random.h"
#include "platform/os.h"
#include "server/network_ids.h"

namespace {

struct Data {
  std::vector<std::unique_ptr<Configuration>> owned;
  std::vector<Configuration*> table;
  void Add(std::vector<double> in, std::vector<double> out) {
    owned.push_back(
        std::make_unique<Configuration>(int(in.size()), int(out.size()), int(owned.size() + 1), in.data(), out.data()));
    table.push_back(owned.back().get());
  }
};

std::unique_ptr<Server_Network> Build(std::vector<int> layers, unsigned seed, double learning_rate = 0.5,
                                      double momentum = 0.9) {
  std::lock_guard<std::mutex> lock(Random_Mutex());
  srand(seed);
  return std::make_unique<Server_Network>(learning_rate, momentum, int(layers.size()), layers.data());
}

// The network's file text with its ids numbered from zero (the two networks compared are built one after
// the other, so their ids differ).
std::string Text(Server_Network& network) {
  std::ostringstream out;
  network.Enregistrement(out);
  std::string renumbered;
  EXPECT_TRUE(Renumber_Network_Ids(out.str(), &renumbered));
  return renumbered;
}

Data Xor() {
  Data d;
  d.Add({0, 0}, {0});
  d.Add({0, 1}, {1});
  d.Add({1, 0}, {1});
  d.Add({1, 1}, {0});
  return d;
}

// One input always 1, three patterns asking for 1 and one contradicting them with 0.
Data Contradictory() {
  Data d;
  d.Add({1}, {1});
  d.Add({1}, {1});
  d.Add({1}, {0});
  d.Add({1}, {1});
  return d;
}

TEST(TrainingLoopTest, WithoutToleratedFailuresItIsThePlainLoopOfPasses) {
  Data data = Xor();
  auto reference = Build({2, 4, 1}, 11);
  int passes = 0;
  while (true) {
    ++passes;
    if (Train_Pass(*reference, data.table.data(), 4, 0.1) == 4) break;
    ASSERT_LT(passes, 100000) << "the reference does not converge for this seed";
  }
  auto network = Build({2, 4, 1}, 11);
  std::vector<int32> seen;
  const TrainingResult result = Train_Network(*network, data.table.data(), 4, 0.1, TrainingLimits{},
                                              [&seen](int32 pass, int32) { seen.push_back(pass); });
  EXPECT_TRUE(result.converged);
  EXPECT_EQ(result.passes, passes);
  EXPECT_EQ(result.unlearned, 0);
  EXPECT_EQ(Text(*network), Text(*reference));
  ASSERT_EQ(seen.size(), size_t(passes));
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(seen.back(), passes);
}

TEST(TrainingLoopTest, ToleratedFailuresEndTrainingOnContradictoryData) {
  Data data = Contradictory();
  auto network = Build({1, 1}, 3, 0.5, 0.0);
  TrainingLimits limits;
  limits.tolerated_failures = 1;
  limits.max_passes = 10000;
  const TrainingResult result = Train_Network(*network, data.table.data(), 4, 0.4, limits, nullptr);
  EXPECT_TRUE(result.converged);
  EXPECT_EQ(result.unlearned, 1);
  EXPECT_GE(result.passes, 1);

  auto strict = Build({1, 1}, 3, 0.5, 0.0);
  limits.tolerated_failures = 0;
  limits.max_passes = 300;
  const TrainingResult bounded = Train_Network(*strict, data.table.data(), 4, 0.4, limits, nullptr);
  EXPECT_FALSE(bounded.converged);
  EXPECT_EQ(bounded.passes, 300);
  EXPECT_GE(bounded.unlearned, 1);
}

TEST(TrainingLoopTest, BoundsEndAnUnlearnableTraining) {
  Data data = Xor();  // a 2-2-1 network without bias cannot learn XOR within 0.1
  auto network = Build({2, 2, 1}, 5);
  TrainingLimits limits;
  limits.max_passes = 25;
  TrainingResult result = Train_Network(*network, data.table.data(), 4, 0.1, limits, nullptr);
  EXPECT_FALSE(result.converged);
  EXPECT_EQ(result.passes, 25);

  limits.max_passes = 0;
  limits.deadline = system_time();  // already passed: one pass, then the bound
  result = Train_Network(*network, data.table.data(), 4, 0.1, limits, nullptr);
  EXPECT_FALSE(result.converged);
  EXPECT_EQ(result.passes, 1);
}

}  // namespace
