/*
 * Trains small seeded networks through Train_Pass and checks the count it returns, the number of
 * patterns whose outputs lie within a tolerance. Seeded_Network gives two networks of one seed the
 * same start, so a probe can measure the exact difference that its twin will meet in training.
 * Outputs are read in a fixed order: MAJ_Valeur sets the pattern, Run(0) computes, Recup_Valeur
 * reads. The last test writes random networks to a stream, reads them back and demands exactly
 * equal numbers.
 */
#include "backprop/training_pass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "backprop/cogniflux_network.h"
#include "core/configuration.h"
#include "core/random.h"

namespace {

// The four XOR patterns.
class Xor_Patterns {
 public:
  Xor_Patterns() {
    const double table[4][3] = {{0, 0, 0}, {0, 1, 1}, {1, 0, 1}, {1, 1, 0}};
    for (int p = 0; p < 4; ++p) {
      owned_.push_back(std::make_unique<Configuration>(2, 1, p, table[p][0], table[p][1], table[p][2]));
      // table_ repeats the addresses held in owned_ because Train_Pass takes an array of plain
      // pointers. The patterns live on the heap, so growing either vector leaves the addresses
      // valid.
      table_.push_back(owned_.back().get());
    }
  }
  Configuration* const* Table() const { return table_.data(); }

 private:
  std::vector<std::unique_ptr<Configuration>> owned_;
  std::vector<Configuration*> table_;
};

std::unique_ptr<Server_Network> Seeded_Network(unsigned seed, std::vector<int> sizes) {
  // The lock is held from srand until construction ends, so no other holder of this mutex can draw
  // from rand() in between and shift the seeded sequence.
  std::lock_guard<std::mutex> lock(Random_Mutex());
  std::srand(seed);
  return std::make_unique<Server_Network>(0.5, 0.9, static_cast<int>(sizes.size()), sizes.data());
}

TEST(TrainPassTest, TwoFourOneNetworkLearnsXor) {
  constexpr int kMaxPasses = 20000;
  Xor_Patterns patterns;
  std::unique_ptr<Server_Network> network = Seeded_Network(2024, {2, 4, 1});
  int passes = 0;
  int learned = 0;
  // The count belongs to one pass, so the loop ends at the first pass in which all four patterns
  // were within 0.1.
  while (learned < 4 && passes < kMaxPasses) {
    learned = Train_Pass(*network, patterns.Table(), 4, 0.1);
    ++passes;
  }
  ASSERT_EQ(learned, 4) << "not learned after " << passes << " passes";
  // A pass changes the weights even for learned patterns, so each output is computed again with
  // the final weights.
  for (int p = 0; p < 4; ++p) {
    Configuration* pattern = patterns.Table()[p];
    network->MAJ_Valeur(pattern);
    network->Run(0);
    EXPECT_NEAR(network->Recup_Valeur(0), pattern->Out(0), 0.1) << p;
  }
}

TEST(TrainPassTest, SameSeedSameTraining) {
  Xor_Patterns patterns;
  std::unique_ptr<Server_Network> a = Seeded_Network(7, {2, 3, 1});
  std::unique_ptr<Server_Network> b = Seeded_Network(7, {2, 3, 1});
  for (int pass = 0; pass < 50; ++pass) {
    ASSERT_EQ(Train_Pass(*a, patterns.Table(), 4, 0.1), Train_Pass(*b, patterns.Table(), 4, 0.1));
  }
  for (int m = 0; m < a->Link_Count(); ++m) {
    EXPECT_EQ(a->Link_At(m)->Recup_Valeur(0), b->Link_At(m)->Recup_Valeur(0));
    EXPECT_EQ(a->Link_At(m)->Recup_Valeur(1), b->Link_At(m)->Recup_Valeur(1));
  }
}

TEST(TrainPassTest, ToleranceIsStrictAndWeightsChangeEvenWhenLearned) {
  Configuration pattern(2, 1, 0, 1.0, 0.0, 0.3);
  Configuration* table[] = {&pattern};
  std::unique_ptr<Server_Network> probe = Seeded_Network(11, {2, 2, 1});
  probe->MAJ_Valeur(&pattern);
  probe->Run(0);
  // The twins built below start from the same seed, so this is exactly the difference their first
  // pass compares with the tolerance.
  const double difference = std::fabs(probe->Recup_Valeur(0) - 0.3);

  std::unique_ptr<Server_Network> equal = Seeded_Network(11, {2, 2, 1});
  EXPECT_EQ(Train_Pass(*equal, table, 1, difference), 0);  // a difference equal to the tolerance fails

  std::unique_ptr<Server_Network> wide = Seeded_Network(11, {2, 2, 1});
  const double weight = wide->Link_At(0)->Recup_Valeur(0);
  // nextafter gives the smallest double above the difference, the least tolerance that a strict
  // comparison accepts.
  EXPECT_EQ(Train_Pass(*wide, table, 1, std::nextafter(difference, 1.0)), 1);
  EXPECT_NE(wide->Link_At(0)->Recup_Valeur(0), weight);
  EXPECT_EQ(Train_Pass(*wide, table, 0, 1.0), 0);
}

TEST(TrainPassTest, EveryOutputMustPass) {
  Configuration pattern(1, 2, 0, 0.5, 0.5, 1.0);
  Configuration* table[] = {&pattern};
  std::unique_ptr<Server_Network> network = Seeded_Network(3, {1, 2});
  network->MAJ_Valeur(&pattern);
  network->Run(0);
  const double first = std::fabs(network->Recup_Valeur(0) - 0.5);
  const double second = std::fabs(network->Recup_Valeur(1) - 1.0);
  std::unique_ptr<Server_Network> again = Seeded_Network(3, {1, 2});
  // The tolerance lies just above the smaller difference, so one output passes and the other
  // fails, unless both differences are equal.
  EXPECT_EQ(Train_Pass(*again, table, 1, std::nextafter(std::min(first, second), 2.0)), first == second ? 1 : 0);
}

TEST(TrainPassTest, SaveAndLoadKeepRandomNetworksExactly) {
  std::mt19937 generator(99);
  for (int round = 0; round < 40; ++round) {
    // Gives 2 to 4 layers of 1 to 5 nodes, a rate from 0.05 to 1.04 and a momentum from 0 to 0.99.
    std::vector<int> sizes(2 + generator() % 3);
    for (int& size : sizes) size = 1 + static_cast<int>(generator() % 5);
    const double rate = 0.05 + (generator() % 100) / 100.0;
    const double momentum = (generator() % 100) / 100.0;
    std::unique_ptr<Server_Network> network;
    {
      std::lock_guard<std::mutex> lock(Random_Mutex());
      std::srand(round);
      network = std::make_unique<Server_Network>(rate, momentum, static_cast<int>(sizes.size()), sizes.data());
    }
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    Configuration pattern(sizes.front(), sizes.back());
    for (int step = 0; step < 5; ++step) {
      for (int i = 0; i < sizes.front(); ++i) pattern.Set_In(i, value(generator));
      // Maps [-2, 2) to [0, 1): a draw of -2 gives 0 and a draw of 0 gives 0.5.
      for (int j = 0; j < sizes.back(); ++j) pattern.Set_Out(j, (value(generator) + 2.0) / 4.0);
      Configuration* table[] = {&pattern};
      Train_Pass(*network, table, 1, 0.01);
    }
    std::stringstream file;
    network->Enregistrement(file);
    Server_Network loaded("/nonexistent/cogniflux/never");
    loaded.Lecture(file);
    ASSERT_TRUE(loaded.Load_Ok()) << loaded.Load_Error();
    ASSERT_EQ(loaded.Node_Count(), network->Node_Count());
    for (int m = 0; m < network->Link_Count(); ++m) {
      ASSERT_EQ(loaded.Link_At(m)->Recup_Valeur(0), network->Link_At(m)->Recup_Valeur(0));
    }
    for (int i = 0; i < network->Node_Count(); ++i) {
      for (int v = 0; v < network->Node_At(i)->Value_Set_Size(); ++v) {
        ASSERT_EQ(loaded.Node_At(i)->Recup_Valeur(v), network->Node_At(i)->Recup_Valeur(v));
      }
      ASSERT_EQ(loaded.Node_At(i)->Get_Error(0), network->Node_At(i)->Get_Error(0));
    }
    // Fresh inputs show that the loaded network also computes the same, beyond holding the same
    // numbers.
    for (int i = 0; i < sizes.front(); ++i) pattern.Set_In(i, value(generator));
    network->MAJ_Valeur(&pattern);
    network->Run(0);
    loaded.MAJ_Valeur(&pattern);
    loaded.Run(0);
    for (int j = 0; j < sizes.back(); ++j) ASSERT_EQ(loaded.Recup_Valeur(j), network->Recup_Valeur(j));
  }
}

}  // namespace
