// The network text written from the fast trainer's arrays against the object path's text (Enregistrement
// after Write_Back, then the ids renumbered), on the training tests' shapes and both kernel sets; and the
// training loop handing that text over only when training converged on the fast path.
#include "backprop/fast_trainer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/configuration.h"
#include "core/random.h"
#include "server/work/network_ids.h"
#include "server/work/training_loop.h"

namespace {

struct Patterns {
  std::vector<std::unique_ptr<Configuration>> owned;
  std::vector<Configuration*> table;
};

// `count` patterns of the shape's widths, from a small generator of its own (the shared one builds networks).
Patterns Make_Patterns(int inputs, int outputs, int count, unsigned seed, bool nan_input = false) {
  Patterns p;
  unsigned state = seed * 2654435761u + 1;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return double((state >> 8) & 0xffff) / 65535.0;
  };
  for (int k = 0; k < count; ++k) {
    std::vector<double> in(static_cast<std::size_t>(inputs));
    std::vector<double> out(static_cast<std::size_t>(outputs));
    for (double& x : in) x = 2.0 * next() - 1.0;
    for (double& t : out) t = next();
    if (nan_input && k == count / 2) in[0] = std::numeric_limits<double>::quiet_NaN();
    p.owned.push_back(std::make_unique<Configuration>(inputs, outputs, k + 1, in.data(), out.data()));
    p.table.push_back(p.owned.back().get());
  }
  return p;
}

std::unique_ptr<Server_Network> Build(const std::vector<int>& layers, unsigned seed) {
  std::lock_guard<std::mutex> lock(Random_Mutex());
  srand(seed);
  std::vector<int> sizes = layers;
  return std::make_unique<Server_Network>(0.35, 0.6, int(sizes.size()), sizes.data());
}

std::string Object_Text(Server_Network& network) {
  std::ostringstream out;
  network.Enregistrement(out);
  std::string renumbered;
  EXPECT_TRUE(Renumber_Network_Ids(out.str(), &renumbered));
  return renumbered;
}

struct Shape {
  const char* name;
  std::vector<int> layers;
  int patterns;
  int passes;
};

class NetworkTextTest : public ::testing::TestWithParam<std::tuple<Shape, Fast_Trainer::Kernels>> {};

TEST_P(NetworkTextTest, GivesTheObjectPathsBytes) {
  const Shape& shape = std::get<0>(GetParam());
  auto network = Build(shape.layers, 7);
  Patterns data = Make_Patterns(shape.layers.front(), shape.layers.back(), shape.patterns, 11);
  Fast_Trainer trainer(*network, std::get<1>(GetParam()));
  // Untrained, after one pass (whose first pattern runs on the objects), and after several.
  const int checkpoints[] = {0, 1, shape.passes};
  int trained = 0;
  for (int at : checkpoints) {
    for (; trained < at; ++trained) trainer.Train_Pass(data.table.data(), shape.patterns, 0.3);
    std::string flat = "kept ";
    ASSERT_TRUE(trainer.Network_Text(&flat)) << shape.name;
    trainer.Write_Back();
    ASSERT_EQ(flat, "kept " + Object_Text(*network)) << shape.name << " after " << trained << " passes";
  }
}

const Shape kShapes[] = {
    {"one_one", {1, 1}, 5, 4},
    {"xor_shape", {2, 4, 1}, 4, 6},
    {"no_hidden_layer", {7, 3}, 9, 4},
    {"widths_not_multiples_of_four", {5, 7, 3}, 12, 5},
    {"widths_multiples_of_four", {8, 12, 4}, 12, 5},
    {"wide_rows_and_tails", {13, 17, 11}, 10, 3},
    {"one_wide_middle", {8, 1, 8}, 10, 4},
    {"four_hidden", {3, 9, 5, 6, 7, 2}, 10, 4},
    {"digits_shape", {64, 32, 10}, 40, 3},
    {"large_first_pair", {400, 90, 3}, 6, 2},
};

INSTANTIATE_TEST_SUITE_P(Shapes, NetworkTextTest,
                         ::testing::Combine(::testing::ValuesIn(kShapes),
                                            ::testing::Values(Fast_Trainer::Kernels::best,
                                                              Fast_Trainer::Kernels::portable)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Fast_Trainer::Kernels::best ? "_best" : "_portable");
                         });

// A trainer made from layer sizes draws the weights the object network's build draws, leaves the generator
// where that build leaves it, and trains to the same bytes.
TEST_P(NetworkTextTest, FromLayerSizesTrainsAsTheBuiltNetwork) {
  const Shape& shape = std::get<0>(GetParam());
  auto network = Build(shape.layers, 31);
  const int after_build = std::rand();
  std::unique_ptr<Fast_Trainer> flat;
  int after_flat = 0;
  {
    std::lock_guard<std::mutex> lock(Random_Mutex());
    srand(31);
    flat = std::make_unique<Fast_Trainer>(0.35, 0.6, shape.layers, std::get<1>(GetParam()));
    after_flat = std::rand();
  }
  EXPECT_EQ(after_flat, after_build);
  Patterns data = Make_Patterns(shape.layers.front(), shape.layers.back(), shape.patterns, 12);
  Fast_Trainer built(*network, std::get<1>(GetParam()));
  for (int pass = 0; pass <= shape.passes; ++pass) {
    std::string from_sizes;
    std::string from_network;
    ASSERT_TRUE(flat->Network_Text(&from_sizes));
    ASSERT_TRUE(built.Network_Text(&from_network));
    ASSERT_EQ(from_sizes, from_network) << shape.name << " after " << pass << " passes";
    EXPECT_EQ(flat->Train_Pass(data.table.data(), shape.patterns, 0.3),
              built.Train_Pass(data.table.data(), shape.patterns, 0.3));
  }
  EXPECT_EQ(flat->Network(), nullptr);  // no objects were needed
}

// Where training goes to the object path, a trainer made from layer sizes builds its objects and ends with
// the text the built network's training gives: a NaN met in a pass, and a momentum that is not finite.
TEST(NetworkTextLoopTest, FromLayerSizesOnTheObjectPathSavesTheBuiltNetworksText) {
  struct Case {
    const char* name;
    bool nan_input;
    double momentum;
  };
  const Case cases[] = {
      {"nan_input", true, 0.6},
      {"infinite_momentum", false, std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    Patterns data = Make_Patterns(4, 3, 8, 5, c.nan_input);
    TrainingLimits limits;
    limits.max_passes = 3;
    limits.tolerated_failures = 8;
    std::unique_ptr<Server_Network> network;
    std::unique_ptr<Fast_Trainer> flat;
    {
      std::lock_guard<std::mutex> lock(Random_Mutex());
      srand(9);
      std::vector<int> sizes = {4, 6, 3};
      network = std::make_unique<Server_Network>(0.35, c.momentum, 3, sizes.data());
      srand(9);
      flat = std::make_unique<Fast_Trainer>(0.35, c.momentum, sizes);
    }
    std::string expected;
    const TrainingResult built =
        Train_Network(*network, data.table.data(), 8, 0.3, limits, nullptr, nullptr, &expected);
    if (expected.empty()) expected = Network_File_Text(*network);
    std::string text;
    const TrainingResult trained = Train_Network(*flat, data.table.data(), 8, 0.3, limits, nullptr, nullptr, &text);
    EXPECT_TRUE(flat->On_Object_Path()) << c.name;
    EXPECT_NE(flat->Network(), nullptr) << c.name;
    EXPECT_EQ(trained.passes, built.passes) << c.name;
    EXPECT_EQ(text, expected) << c.name;
  }
}

TEST(NetworkTextStartTest, ObjectPathWritesNoText) {
  auto network = Build({3, 5, 2}, 16);
  Patterns data = Make_Patterns(3, 2, 8, 16, /*nan_input=*/true);
  Fast_Trainer trainer(*network);
  trainer.Train_Pass(data.table.data(), 8, 0.3);
  ASSERT_TRUE(trainer.On_Object_Path());
  std::string text = "untouched";
  EXPECT_FALSE(trainer.Network_Text(&text));
  EXPECT_EQ(text, "untouched");
}

// The training loop gives the text only for a converged, unstopped learn on the fast path, and then the
// bytes Network_File_Text writes from the objects it leaves.
TEST(NetworkTextLoopTest, HandsOverTheTextOfAConvergedLearn) {
  struct Case {
    const char* name;
    bool nan_input;
    int tolerated;  // of 8 patterns: 8 converges after the first pass, 0 never does at this tolerance
    bool stop;
    bool text_expected;
  };
  const Case cases[] = {
      {"converged", false, 8, false, true},
      {"not_converged", false, 0, false, false},
      {"stopped", false, 8, true, false},
      {"object_path", true, 8, false, false},
  };
  for (const Case& c : cases) {
    auto network = Build({4, 6, 3}, 21);
    Patterns data = Make_Patterns(4, 3, 8, 21, c.nan_input);
    TrainingLimits limits;
    limits.max_passes = 3;
    limits.tolerated_failures = c.tolerated;
    std::atomic<bool> stop{c.stop};
    std::string text = "stale";
    const TrainingResult result =
        Train_Network(*network, data.table.data(), 8, 1e-9, limits, nullptr, &stop, &text);
    EXPECT_EQ(result.converged, c.tolerated == 8 && !c.stop) << c.name;
    if (c.text_expected) {
      EXPECT_EQ(text, Network_File_Text(*network)) << c.name;
    } else {
      EXPECT_EQ(text, "") << c.name;
    }
  }
}

}  // namespace
