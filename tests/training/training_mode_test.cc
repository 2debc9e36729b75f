// The training modes (bias, cross-entropy error, softmax outputs) and the shuffled pattern order, each
// combination trained on the object path and by Fast_Trainer from one network text: the pass figures must
// agree pass by pass, the saved files byte for byte, the previous steps bit for bit, the trainer's own file
// text hold the same values, and the forward runs (the trainer's, a Flat_Network's from the file) give the
// object path's outputs bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backprop/cogniflux_network.h"
#include "backprop/fast_trainer.h"
#include "backprop/flat_network.h"
#include "backprop/flat_patterns.h"
#include "backprop/training_mode.h"
#include "backprop/training_pass.h"
#include "core/configuration.h"
#include "core/lien_sur_un_reseau.h"
#include "core/neurone_sur_un_reseau.h"
#include "core/random.h"

namespace {

// The seed drives the weights, the patterns and the pass orders, so a case repeats exactly from
// run to run.
struct Mode_Case {
  const char* name;
  std::vector<int> layers;
  Training_Mode mode;
  bool shuffle;
  unsigned seed;
  int patterns;
  int passes;
};

// googletest finds this overload when it prints a test parameter, so a failure shows the case's
// name instead of raw bytes.
void PrintTo(const Mode_Case& c, std::ostream* out) { *out << c.name; }

std::string Save(Server_Network& network) {
  std::ostringstream out;
  network.Enregistrement(out);
  return out.str();
}

// Stricter than ==, since 0.0 and -0.0 differ here, while two NaNs with the same bits are equal.
bool Same_Bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Empty when every node's values and every link's weight and previous step have the same bits.
std::string First_Difference(Server_Network& a, Server_Network& b, bool with_steps) {
  // Equal counts are checked first because the loops below take their bounds from a and index b
  // with them.
  if (a.Node_Count() != b.Node_Count() || a.Link_Count() != b.Link_Count()) return "the counts differ";
  for (int i = 0; i < a.Node_Count(); ++i) {
    Neurone_Sur_Un_Reseau* x = a.Node_At(i);
    Neurone_Sur_Un_Reseau* y = b.Node_At(i);
    if (x->Value_Set_Size() != y->Value_Set_Size()) return "node " + std::to_string(i) + ": value set sizes";
    for (int v = 0; v < x->Value_Set_Size(); ++v) {
      if (!Same_Bits(x->Recup_Valeur(v), y->Recup_Valeur(v))) {
        return "node " + std::to_string(i) + " value " + std::to_string(v);
      }
    }
  }
  for (int m = 0; m < a.Link_Count(); ++m) {
    // Value 0 of a link is its weight and value 1 its previous step. Without with_steps only the
    // weight is compared; the node values are compared in full either way.
    for (int v = 0; v < (with_steps ? 2 : 1); ++v) {
      if (!Same_Bits(a.Link_At(m)->Recup_Valeur(v), b.Link_At(m)->Recup_Valeur(v))) {
        return "link " + std::to_string(m) + " value " + std::to_string(v);
      }
    }
  }
  return "";
}

// A network of the case's shape and mode with seeded weights, and per computing node a rate, a momentum, a
// bias and a previous bias step of its own (so that the first pattern meets steps that are not products).
std::string Original_Network(const Mode_Case& c) {
  std::vector<int> sizes = c.layers;
  // std::srand sets process-wide state, so the lock is held from seeding through construction to
  // keep another holder of the mutex from drawing in between.
  std::lock_guard<std::mutex> lock(Random_Mutex());
  std::srand(c.seed);
  Server_Network network(0.25, 0.5, static_cast<int>(sizes.size()), sizes.data());
  network.Set_Training_Mode(c.mode);
  std::mt19937_64 rng(c.seed);
  std::uniform_real_distribution<double> rate(0.05, 0.6);
  std::uniform_real_distribution<double> momentum(0.0, 0.9);
  std::uniform_real_distribution<double> small(-0.5, 0.5);
  // Input nodes are left as built. The bias draws happen only in bias modes, so with the same seed
  // a case without bias gets other rates and momenta from the second node on.
  for (int i = network.First_Non_Input(); i < network.Node_Count(); ++i) {
    network.Node_At(i)->MAJ_Valeur(rate(rng), 1);
    network.Node_At(i)->MAJ_Valeur(momentum(rng), 2);
    if (c.mode.bias) {
      network.Node_At(i)->MAJ_Valeur(small(rng), kBiasValue);
      network.Node_At(i)->MAJ_Valeur(small(rng), kBiasStepValue);
    }
  }
  return Save(network);
}

// Builds a throwaway 1-1 network and lets Lecture replace it with the text. The temporary vector
// lives until the end of the full expression, so its pointer stays valid during construction. A
// failed load marks the test as failed but still returns the network, since ASSERT_TRUE cannot be
// used in a function that returns a value.
std::unique_ptr<Server_Network> Load(const std::string& text) {
  auto network = std::make_unique<Server_Network>(0.1, 0.1, 2, std::vector<int>{1, 1}.data());
  std::istringstream in(text);
  network->Lecture(in);
  EXPECT_TRUE(network->Load_Ok()) << network->Load_Error();
  return network;
}

// Seeded patterns: inputs in [-1, 1]; one-hot targets for several outputs, targets in [0, 1] for one.
struct Patterns {
  Patterns(const Mode_Case& c) : in_size(c.layers.front()), out_size(c.layers.back()) {
    std::mt19937_64 rng(c.seed * 31 + 7);
    std::uniform_real_distribution<double> input(-1.0, 1.0);
    for (int p = 0; p < c.patterns; ++p) {
      for (int i = 0; i < in_size; ++i) inputs.push_back(input(rng));
      const int hot = int(rng() % unsigned(out_size));
      // With several outputs only the hot one gets 1.0: for three outputs and hot 1 the targets
      // are 0, 1, 0. With a single output a fresh draw is mapped from [-1, 1) to [0, 1), so -0.5
      // becomes 0.25.
      for (int j = 0; j < out_size; ++j) targets.push_back(out_size == 1 ? (input(rng) + 1) / 2 : j == hot ? 1.0 : 0.0);
    }
  }
  // The result points into this object's vectors, so the Patterns must outlive it. The count comes
  // from the data: 100 inputs at width 5 give 20 patterns.
  Flat_Patterns Flat() const { return {inputs.data(), targets.data(), int(inputs.size()) / in_size, in_size, out_size}; }
  int in_size;
  int out_size;
  std::vector<double> inputs;
  std::vector<double> targets;
};

// Fisher-Yates shuffle of 0 to count - 1: each step swaps position p with one drawn from 0 to p,
// so every index stays in the order exactly once. A count of 0 or 1 makes no swap.
std::vector<int> Shuffled(int count, unsigned seed) {
  std::vector<int> order(static_cast<std::size_t>(count));
  for (int p = 0; p < count; ++p) order[std::size_t(p)] = p;
  std::mt19937 rng(seed);
  for (int p = count - 1; p > 0; --p) std::swap(order[std::size_t(p)], order[rng() % unsigned(p + 1)]);
  return order;
}

class TrainingModeTest : public ::testing::TestWithParam<std::tuple<Mode_Case, Fast_Trainer::Kernels>> {};

TEST_P(TrainingModeTest, FastTrainerGivesTheObjectPathsBits) {
  const Mode_Case& c = std::get<0>(GetParam());
  const std::string original = Original_Network(c);
  std::unique_ptr<Server_Network> object = Load(original);
  // Both networks are loaded from the same text but are separate objects, so training one cannot
  // touch the other.
  std::unique_ptr<Server_Network> fast = Load(original);
  ASSERT_EQ(Save(*object), Save(*fast));
  ASSERT_EQ(object->Mode(), c.mode);
  const Patterns patterns(c);
  const Flat_Patterns flat = patterns.Flat();
  Fast_Trainer trainer(*fast, std::get<1>(GetParam()));
  // On the object path the trainer would be compared with the very code it is checked against, so
  // this is asserted before training and checked again after it.
  ASSERT_FALSE(trainer.On_Object_Path());
  for (int pass = 0; pass < c.passes; ++pass) {
    // Each pass has its own order: seed 3 uses shuffle seeds 3, 4, 5 and 6 over four passes.
    // Unshuffled cases pass null instead.
    const std::vector<int> order = Shuffled(flat.count, c.seed + unsigned(pass));
    const int* given = c.shuffle ? order.data() : nullptr;
    const Pass_Figures expected = Train_Pass_Figures(*object, flat, 0.3, nullptr, given);
    const Pass_Figures got = trainer.Train_Pass_Figures(flat, 0.3, nullptr, given);
    // A mismatch stops the test at the first pass that diverges, because later passes start from
    // weights that already differ.
    ASSERT_EQ(got.learned, expected.learned) << "pass " << pass;
    ASSERT_TRUE(Same_Bits(got.squared_error_sum, expected.squared_error_sum)) << "pass " << pass;
  }
  EXPECT_FALSE(trainer.On_Object_Path());

  // The trainer's own file text holds what the objects hold.
  std::string text;
  // The text and the forward network are taken before Write_Back, so these checks do not rely on
  // it having updated the objects.
  ASSERT_TRUE(trainer.Network_Text(&text));
  std::unique_ptr<Server_Network> from_text = Load(text);
  EXPECT_EQ(First_Difference(*object, *from_text, false), "");

  // The forward runs of the trainer and of the file, against the objects' runs.
  const Flat_Network forward = trainer.Forward_Network();
  Flat_Network from_file;
  ASSERT_TRUE(Flat_Network::From_Text(Save(*object), &from_file));
  EXPECT_EQ(from_file.Mode(), c.mode);
  Flat_Network::Scratch scratch(forward);
  Flat_Network::Scratch file_scratch(from_file);
  std::vector<double> a(static_cast<std::size_t>(flat.out_size));
  std::vector<double> b(a.size());
  // The comparisons of fast with object come after this call, and before the loop below loads
  // patterns into object and runs it.
  trainer.Write_Back();
  EXPECT_EQ(Save(*object), Save(*fast));
  EXPECT_EQ(First_Difference(*object, *fast, true), "");
  for (int p = 0; p < flat.count; ++p) {
    ASSERT_TRUE(forward.Run(flat.In(p), a.data(), scratch));
    ASSERT_TRUE(from_file.Run(flat.In(p), b.data(), file_scratch));
    Configuration pattern(flat.in_size, flat.out_size, p + 1, const_cast<double*>(flat.In(p)),
                          const_cast<double*>(flat.Out(p)));
    object->MAJ_Valeur(&pattern);
    object->Run(0);
    double sum = 0.0;
    for (int j = 0; j < flat.out_size; ++j) {
      ASSERT_TRUE(Same_Bits(a[std::size_t(j)], object->Recup_Valeur(j))) << "pattern " << p << " output " << j;
      ASSERT_TRUE(Same_Bits(b[std::size_t(j)], object->Recup_Valeur(j))) << "pattern " << p << " output " << j;
      sum += a[std::size_t(j)];
    }
    if (c.mode.softmax) {
      // The softmax sum is subject to rounding, hence a tolerance here where the other checks want
      // equal bits. Summing a is enough, as b has just matched the same object outputs.
      EXPECT_NEAR(sum, 1.0, 1e-12);
    }
  }
}

// A trainer made from layer sizes with a mode trains the network that the object build with that mode holds.
TEST_P(TrainingModeTest, TrainerFromSizesIsTheBuiltNetwork) {
  const Mode_Case& c = std::get<0>(GetParam());
  std::vector<int> sizes = c.layers;
  std::unique_ptr<Server_Network> object;
  std::unique_ptr<Fast_Trainer> trainer;
  {
    std::lock_guard<std::mutex> lock(Random_Mutex());
    std::srand(c.seed);
    object = std::make_unique<Server_Network>(0.3, 0.6, int(sizes.size()), sizes.data());
    object->Set_Training_Mode(c.mode);
    // Seeding again restarts the same random sequence for the trainer; without it, its weights
    // would come from the draws that follow the object's. One lock covers both builds.
    std::srand(c.seed);
    trainer = std::make_unique<Fast_Trainer>(0.3, 0.6, sizes, c.mode, std::get<1>(GetParam()));
  }
  const Patterns patterns(c);
  const Flat_Patterns flat = patterns.Flat();
  for (int pass = 0; pass < c.passes; ++pass) {
    const std::vector<int> order = Shuffled(flat.count, c.seed * 3 + unsigned(pass));
    const int* given = c.shuffle ? order.data() : nullptr;
    const Pass_Figures expected = Train_Pass_Figures(*object, flat, 0.3, nullptr, given);
    const Pass_Figures got = trainer->Train_Pass_Figures(flat, 0.3, nullptr, given);
    ASSERT_TRUE(Same_Bits(got.squared_error_sum, expected.squared_error_sum)) << "pass " << pass;
  }
  std::string text;
  ASSERT_TRUE(trainer->Network_Text(&text));
  std::unique_ptr<Server_Network> from_text = Load(text);
  EXPECT_EQ(First_Difference(*object, *from_text, false), "");
}

constexpr Training_Mode kBias{.bias = true};
constexpr Training_Mode kEntropy{.cross_entropy = true};
constexpr Training_Mode kBiasEntropy{.bias = true, .cross_entropy = true};
// Softmax appears only together with cross-entropy in these constants, so no case trains it alone.
constexpr Training_Mode kSoftmax{.cross_entropy = true, .softmax = true};
constexpr Training_Mode kAll{.bias = true, .cross_entropy = true, .softmax = true};

// The shapes run from no hidden layer to three, with many odd widths and one single-output case.
const Mode_Case kCases[] = {
    {"plain_shuffled", {5, 7, 3}, {}, true, 1, 20, 4},
    {"bias", {5, 7, 3}, kBias, false, 2, 20, 4},
    {"bias_shuffled_deep", {6, 3, 5, 2}, kBias, true, 3, 16, 4},
    {"cross_entropy", {5, 7, 3}, kEntropy, false, 4, 20, 4},
    {"cross_entropy_one_output", {4, 6, 1}, kEntropy, true, 5, 20, 4},
    {"bias_cross_entropy", {8, 12, 4}, kBiasEntropy, true, 6, 20, 4},
    {"softmax", {5, 7, 3}, kSoftmax, false, 7, 20, 4},
    {"softmax_shuffled_no_hidden", {7, 3}, kSoftmax, true, 8, 20, 4},
    {"everything", {13, 17, 11}, kAll, true, 9, 20, 3},
    {"everything_deep", {5, 4, 9, 6, 3}, kAll, true, 10, 16, 3},
    {"everything_digits_shape", {64, 32, 10}, kAll, true, 11, 40, 3},
    {"everything_large_first_pair", {400, 90, 3}, kAll, true, 12, 6, 2},
};

// The suffix keeps names unique, as googletest requires: the bias case becomes bias_best and
// bias_portable.
std::string Case_Name(const ::testing::TestParamInfo<std::tuple<Mode_Case, Fast_Trainer::Kernels>>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) == Fast_Trainer::Kernels::best ? "_best" : "_portable");
}

// Twelve cases times two kernel choices give 24 instances of each of the two tests.
INSTANTIATE_TEST_SUITE_P(Modes, TrainingModeTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Fast_Trainer::Kernels::best,
                                                              Fast_Trainer::Kernels::portable)),
                         Case_Name);

}  // namespace
