// The fast trainer against the object path: two copies of one network, loaded from the same text so that
// every id, weight, rate and momentum agrees, one trained by Train_Pass on its objects and one by
// Fast_Trainer; after one pattern and after whole passes the saved files must be identical byte for byte,
// the previous steps (which the file does not hold) identical bit for bit, and the learned counts equal pass
// by pass.
#include "backprop/fast_trainer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backprop/cogniflux_network.h"
#include "backprop/flat_patterns.h"
#include "backprop/training_pass.h"
#include "core/configuration.h"
#include "core/lien_sur_un_reseau.h"
#include "core/neurone_sur_un_reseau.h"
#include "core/random.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// What the patterns of a case hold.
enum class Data {
  ordinary,   // inputs in [-1, 1], targets in [0, 1]
  saturating, // inputs of +-1e3 and more: every sigmoid returns exactly 0.0 or 1.0
  nan_input,  // ordinary, but one pattern of the second pass has a NaN input
  overflow,   // a learning rate and targets so large that the steps overflow to infinity
};

struct Case {
  const char* name;
  std::vector<int> layers;
  Data data;
  unsigned seed;
  double tolerance;
  int patterns;
  int passes;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::string Save(Server_Network& network) {
  std::ostringstream out;
  network.Enregistrement(out);
  return out.str();
}

// Empty when equal; else the first line that differs, from both texts.
std::string First_Difference(const std::string& expected, const std::string& actual) {
  std::istringstream a(expected);
  std::istringstream b(actual);
  std::string la;
  std::string lb;
  for (int line = 1;; ++line) {
    bool more_a = static_cast<bool>(std::getline(a, la));
    bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) return expected == actual ? "" : "the texts differ in their last line end";
    if (more_a != more_b || la != lb) {
      return "line " + std::to_string(line) + ": object path \"" + (more_a ? la : "<end>") +
             "\", fast path \"" + (more_b ? lb : "<end>") + "\"";
    }
  }
}

// Empty when every link's previous step has the same bits in both networks.
std::string First_Step_Difference(Server_Network& expected, Server_Network& actual) {
  for (int m = 0; m < expected.Link_Count(); ++m) {
    double a = expected.Link_At(m)->Recup_Valeur(1);
    double b = actual.Link_At(m)->Recup_Valeur(1);
    if (std::memcmp(&a, &b, sizeof a) != 0) {
      std::ostringstream text;
      text.precision(18);
      text << "link " << m << ": object path " << a << ", fast path " << b;
      return text.str();
    }
  }
  return "";
}

// The text of a network of the case's shape with seeded weights and, per computing node, a learning rate
// and a momentum of its own.
std::string Original_Network(const Case& c) {
  std::vector<int> sizes = c.layers;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(Random_Mutex());
    std::srand(c.seed);
    Server_Network network(0.25, 0.5, static_cast<int>(sizes.size()), sizes.data());
    std::mt19937_64 rng(c.seed);
    std::uniform_real_distribution<double> rate(0.05, 0.9);
    std::uniform_real_distribution<double> momentum(0.0, 0.95);
    for (int i = network.First_Non_Input(); i < network.Node_Count(); ++i) {
      double r = c.data == Data::overflow ? 1e300 : rate(rng);
      network.Node_At(i)->MAJ_Valeur(r, 1);
      network.Node_At(i)->MAJ_Valeur(momentum(rng), 2);
    }
    text = Save(network);
  }
  return text;
}

std::unique_ptr<Server_Network> Load(const Case& c, const std::string& text) {
  std::vector<int> sizes = c.layers;
  auto network = std::make_unique<Server_Network>(0.1, 0.1, static_cast<int>(sizes.size()), sizes.data());
  std::istringstream in(text);
  network->Lecture(in);
  EXPECT_TRUE(network->Load_Ok()) << network->Load_Error();
  return network;
}

class Pattern_Table {
 public:
  Pattern_Table(const Case& c, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> input(-1.0, 1.0);
    std::uniform_real_distribution<double> target(0.0, 1.0);
    const int in = c.layers.front();
    const int out = c.layers.back();
    for (int p = 0; p < c.patterns; ++p) {
      std::vector<double> x(in);
      std::vector<double> t(out);
      for (double& v : x) {
        v = input(rng);
        if (c.data == Data::saturating) v = (v < 0 ? -1e3 : 1e3) * (1.0 + 1e6 * std::fabs(v));
      }
      for (double& v : t) {
        v = target(rng);
        if (c.data == Data::overflow) v *= 1e10;
      }
      owned_.push_back(std::make_unique<Configuration>(in, out, p + 1, x.data(), t.data()));
      table_.push_back(owned_.back().get());
    }
  }
  Configuration* const* Table() const { return table_.data(); }
  Configuration* At(int p) const { return table_[p]; }
  int Count() const { return static_cast<int>(table_.size()); }

 private:
  std::vector<std::unique_ptr<Configuration>> owned_;
  std::vector<Configuration*> table_;
};

void Expect_Same_State(Server_Network& object, Fast_Trainer& trainer, Server_Network& fast, const char* when) {
  trainer.Write_Back();
  EXPECT_EQ(First_Difference(Save(object), Save(fast)), "") << when;
  EXPECT_EQ(First_Step_Difference(object, fast), "") << when;
}

// Trains `passes` whole passes on both paths and compares the learned counts, then the saved state.
void Expect_Same_Passes(Server_Network& object, Fast_Trainer& trainer, Server_Network& fast,
                        Configuration* const* table, int count, double tolerance, int passes) {
  for (int pass = 0; pass < passes; ++pass) {
    EXPECT_EQ(trainer.Train_Pass(table, count, tolerance), Train_Pass(object, table, count, tolerance))
        << "pass " << pass;
  }
  Expect_Same_State(object, trainer, fast, "after the passes");
}

class FastTrainerTest : public ::testing::TestWithParam<std::tuple<Case, Fast_Trainer::Kernels>> {};

TEST_P(FastTrainerTest, SavesTheSameFileAsTheObjectPath) {
  const Case& c = std::get<0>(GetParam());
  const std::string original = Original_Network(c);
  std::unique_ptr<Server_Network> object = Load(c, original);
  std::unique_ptr<Server_Network> fast = Load(c, original);
  ASSERT_EQ(First_Difference(Save(*object), Save(*fast)), "");
  Pattern_Table patterns(c, c.seed * 7919 + 1);
  Fast_Trainer trainer(*fast, std::get<1>(GetParam()));
  EXPECT_FALSE(trainer.On_Object_Path());

  // One pattern alone (a new trainer's first pattern runs on the network's objects), then one more.
  for (int p = 0; p < 2; ++p) {
    EXPECT_EQ(trainer.Train_Pass(patterns.Table() + p, 1, c.tolerance),
              Train_Pass(*object, patterns.Table() + p, 1, c.tolerance));
    Expect_Same_State(*object, trainer, *fast, p == 0 ? "after the first pattern" : "after the second pattern");
  }

  // Whole passes, the trainer going on after its write-back.
  for (int pass = 0; pass < c.passes; ++pass) {
    if (c.data == Data::nan_input && pass == 1) patterns.At(patterns.Count() / 2)->Set_In(0, kNaN);
    int expected = Train_Pass(*object, patterns.Table(), patterns.Count(), c.tolerance);
    EXPECT_EQ(trainer.Train_Pass(patterns.Table(), patterns.Count(), c.tolerance), expected) << "pass " << pass;
  }
  Expect_Same_State(*object, trainer, *fast, "after the passes");
  EXPECT_EQ(trainer.Train_Pass(patterns.Table(), 1, c.tolerance), Train_Pass(*object, patterns.Table(), 1, c.tolerance));
  Expect_Same_State(*object, trainer, *fast, "after one more pattern");

  // A second trainer on the same network goes on where the first left it.
  Fast_Trainer again(*fast, std::get<1>(GetParam()));
  EXPECT_EQ(again.Train_Pass(patterns.Table(), patterns.Count(), c.tolerance),
            Train_Pass(*object, patterns.Table(), patterns.Count(), c.tolerance));
  Expect_Same_State(*object, again, *fast, "after a pass of a second trainer");

  // Finite data never leaves the fast path; NaNs and overflows do, and must still give the same file.
  const bool finite = c.data == Data::ordinary || c.data == Data::saturating;
  EXPECT_EQ(trainer.On_Object_Path(), !finite);
  EXPECT_EQ(again.On_Object_Path(), !finite);
  if (!finite && c.passes > 1) {
    EXPECT_NE(Save(*object).find("nan"), std::string::npos) << "the case should reach non-finite weights";
  }
}

const Case kCases[] = {
    {"one_one", {1, 1}, Data::ordinary, 1, 0.3, 5, 4},
    {"one_wide_hidden", {1, 1, 1}, Data::ordinary, 2, 0.3, 6, 4},
    {"xor_shape", {2, 4, 1}, Data::ordinary, 3, 0.4, 4, 6},
    {"no_hidden_layer", {7, 3}, Data::ordinary, 4, 0.4, 9, 4},
    {"widths_not_multiples_of_four", {5, 7, 3}, Data::ordinary, 5, 0.35, 12, 5},
    {"widths_multiples_of_four", {8, 12, 4}, Data::ordinary, 6, 0.35, 12, 5},
    {"wide_rows_and_tails", {13, 17, 11}, Data::ordinary, 7, 0.4, 10, 3},
    {"one_wide_middle", {8, 1, 8}, Data::ordinary, 8, 0.45, 10, 4},
    {"two_hidden", {6, 3, 5, 2}, Data::ordinary, 9, 0.4, 10, 4},
    {"three_hidden", {5, 4, 9, 6, 3}, Data::ordinary, 10, 0.4, 10, 4},
    {"four_hidden", {3, 9, 5, 6, 7, 2}, Data::ordinary, 11, 0.4, 10, 4},
    {"four_hidden_one_wide", {4, 1, 4, 1, 4, 1}, Data::ordinary, 12, 0.4, 8, 4},
    {"digits_shape", {64, 32, 10}, Data::ordinary, 13, 0.3, 40, 3},
    // A first pair too large to keep by source (over 256 KiB): the vector kernels keep it by destination.
    {"large_first_pair", {400, 90, 3}, Data::ordinary, 19, 0.3, 6, 2},
    {"other_seed_a", {5, 7, 3}, Data::ordinary, 105, 0.35, 12, 5},
    {"other_seed_b", {6, 3, 5, 2}, Data::ordinary, 109, 0.4, 10, 4},
    {"saturated_sigmoids", {4, 6, 3}, Data::saturating, 14, 0.3, 8, 4},
    {"saturated_deep", {3, 5, 5, 2}, Data::saturating, 15, 0.3, 8, 4},
    {"nan_input", {3, 5, 2}, Data::nan_input, 16, 0.3, 8, 4},
    {"nan_input_deep", {5, 6, 7, 3}, Data::nan_input, 17, 0.3, 8, 4},
    {"overflowing_steps", {4, 5, 3}, Data::overflow, 18, 0.3, 6, 3},
};

std::string Case_Name(const ::testing::TestParamInfo<std::tuple<Case, Fast_Trainer::Kernels>>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) == Fast_Trainer::Kernels::best ? "_best" : "_portable");
}

INSTANTIATE_TEST_SUITE_P(Shapes, FastTrainerTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Fast_Trainer::Kernels::best,
                                                              Fast_Trainer::Kernels::portable)),
                         Case_Name);

// A network that already holds a NaN weight trains on the object path from the start, with its results.
TEST(FastTrainerStartTest, NonFiniteNetworkTrainsOnTheObjectPath) {
  const Case c{"nan_weight", {3, 4, 2}, Data::ordinary, 21, 0.3, 6, 3};
  std::string original = Original_Network(c);
  std::unique_ptr<Server_Network> object = Load(c, original);
  std::unique_ptr<Server_Network> fast = Load(c, original);
  object->Link_At(5)->MAJ_Valeur(-kNaN, 0);
  fast->Link_At(5)->MAJ_Valeur(-kNaN, 0);
  Pattern_Table patterns(c, 5);
  Fast_Trainer trainer(*fast);
  EXPECT_TRUE(trainer.On_Object_Path());
  Expect_Same_Passes(*object, trainer, *fast, patterns.Table(), patterns.Count(), c.tolerance, c.passes);
}

// Training to the end, as the learn worker does: the same number of passes and the same final file.
TEST(FastTrainerStartTest, TrainsXorToTheSamePassAndFile) {
  const Case c{"xor", {2, 4, 1}, Data::ordinary, 22, 0.2, 4, 0};
  std::string original = Original_Network(c);
  std::unique_ptr<Server_Network> object = Load(c, original);
  std::unique_ptr<Server_Network> fast = Load(c, original);
  double in[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  double out[4] = {0, 1, 1, 0};
  std::vector<std::unique_ptr<Configuration>> owned;
  std::vector<Configuration*> table;
  for (int p = 0; p < 4; ++p) {
    owned.push_back(std::make_unique<Configuration>(2, 1, p + 1, in[p], &out[p]));
    table.push_back(owned.back().get());
  }
  Fast_Trainer trainer(*fast);
  int passes = 0;
  int learned = 0;
  for (; passes < 20000 && learned < 4; ++passes) {
    learned = Train_Pass(*object, table.data(), 4, c.tolerance);
    ASSERT_EQ(trainer.Train_Pass(table.data(), 4, c.tolerance), learned) << "pass " << passes;
  }
  EXPECT_EQ(learned, 4) << "XOR did not converge in " << passes << " passes";
  EXPECT_FALSE(trainer.On_Object_Path());
  Expect_Same_State(*object, trainer, *fast, "after training");
}

// A pattern with fewer inputs than the input layer leaves the other input nodes as they were, on both paths.
TEST(FastTrainerStartTest, ShortPatternsKeepTheOtherInputs) {
  const Case c{"short", {4, 3, 2}, Data::ordinary, 23, 0.3, 0, 0};
  std::string original = Original_Network(c);
  std::unique_ptr<Server_Network> object = Load(c, original);
  std::unique_ptr<Server_Network> fast = Load(c, original);
  double full_in[4] = {0.5, -0.25, 0.75, 1.0};
  double short_in[2] = {-0.5, 0.125};
  double out[2] = {0.2, 0.9};
  Configuration full(4, 2, 1, full_in, out);
  Configuration part(2, 2, 2, short_in, out);
  Configuration* table[2] = {&full, &part};
  Fast_Trainer trainer(*fast);
  Expect_Same_Passes(*object, trainer, *fast, table, 2, c.tolerance, 3);
  EXPECT_EQ(fast->Node_At(2)->Recup_Valeur(0), 0.75);
}

// The figures of a pass: the same counts and the same squared error sum, bit for bit, on both paths.
std::string Figures_Difference(const Pass_Figures& object, const Pass_Figures& fast) {
  std::ostringstream text;
  text.precision(18);
  if (object.trained != fast.trained || object.learned != fast.learned || object.outputs != fast.outputs) {
    text << "counts: object path " << object.trained << "/" << object.learned << "/" << object.outputs
         << ", fast path " << fast.trained << "/" << fast.learned << "/" << fast.outputs;
  } else if (std::bit_cast<uint64_t>(object.squared_error_sum) != std::bit_cast<uint64_t>(fast.squared_error_sum) ||
             std::bit_cast<uint64_t>(object.Mean_Squared_Error()) !=
                 std::bit_cast<uint64_t>(fast.Mean_Squared_Error())) {
    text << "squared errors: object path " << object.squared_error_sum << ", fast path " << fast.squared_error_sum;
  }
  return text.str();
}

// The same patterns held flat, as a learn request's decoding leaves them.
struct Flat_Copy {
  explicit Flat_Copy(const Pattern_Table& table, int in, int out) {
    for (int p = 0; p < table.Count(); ++p) {
      inputs.insert(inputs.end(), table.At(p)->In_Values(), table.At(p)->In_Values() + in);
      targets.insert(targets.end(), table.At(p)->Out_Values(), table.At(p)->Out_Values() + out);
    }
    patterns = Flat_Patterns{inputs.data(), targets.data(), table.Count(), in, out};
  }
  std::vector<double> inputs;
  std::vector<double> targets;
  Flat_Patterns patterns;
};

// The figures of every pass, on a table of Configurations and on the same patterns held flat (whose trainer
// goes to the object path with the other one), are the object path's bits.
TEST_P(FastTrainerTest, PassErrorsAreTheObjectPathsBits) {
  const Case& c = std::get<0>(GetParam());
  const std::string original = Original_Network(c);
  std::unique_ptr<Server_Network> object = Load(c, original);
  std::unique_ptr<Server_Network> fast = Load(c, original);
  std::unique_ptr<Server_Network> flat_fast = Load(c, original);
  Pattern_Table patterns(c, c.seed * 7919 + 1);
  Flat_Copy flat(patterns, c.layers.front(), c.layers.back());
  Fast_Trainer trainer(*fast, std::get<1>(GetParam()));
  Fast_Trainer flat_trainer(*flat_fast, std::get<1>(GetParam()));
  // A one-pattern pass first (the trainer's first pattern runs on the objects), then whole passes.
  const Pass_Figures first = Train_Pass_Figures(*object, patterns.Table(), 1, c.tolerance, nullptr);
  EXPECT_EQ(Figures_Difference(first, trainer.Train_Pass_Figures(patterns.Table(), 1, c.tolerance, nullptr)), "");
  EXPECT_EQ(Figures_Difference(first, flat_trainer.Train_Pass_Figures(flat.patterns.First(1), c.tolerance, nullptr)),
            "");
  for (int pass = 0; pass < c.passes; ++pass) {
    if (c.data == Data::nan_input && pass == 1) {
      patterns.At(patterns.Count() / 2)->Set_In(0, kNaN);
      flat.inputs[static_cast<std::size_t>(patterns.Count() / 2) * c.layers.front()] = kNaN;
    }
    const Pass_Figures expected = Train_Pass_Figures(*object, patterns.Table(), patterns.Count(), c.tolerance, nullptr);
    EXPECT_EQ(expected.trained, patterns.Count());
    EXPECT_EQ(Figures_Difference(expected,
                                 trainer.Train_Pass_Figures(patterns.Table(), patterns.Count(), c.tolerance, nullptr)),
              "")
        << "pass " << pass;
    EXPECT_EQ(Figures_Difference(expected, flat_trainer.Train_Pass_Figures(flat.patterns, c.tolerance, nullptr)), "")
        << "flat, pass " << pass;
  }
  EXPECT_EQ(flat_trainer.On_Object_Path(), trainer.On_Object_Path());
  std::atomic<bool> stop{true};  // on either path, a stop set before a pass on flat patterns trains nothing
  EXPECT_EQ(flat_trainer.Train_Pass_Figures(flat.patterns, c.tolerance, &stop).trained, 0);
  // Reading the errors changes no bit of the training.
  Expect_Same_State(*object, trainer, *fast, "after the passes");
  Expect_Same_State(*object, flat_trainer, *flat_fast, "after the passes on flat patterns");
}

// The error of a one-pattern pass is the squared distance of the targets from the outputs of a forward run
// made before it, divided by the outputs.
TEST(PassFiguresTest, ErrorOfAPassIsTheMeanOfTheForwardRunsSquaredErrors) {
  const Case c{"mse", {3, 4, 2}, Data::ordinary, 24, 0.3, 1, 1};
  const std::string original = Original_Network(c);
  std::unique_ptr<Server_Network> before = Load(c, original);
  std::unique_ptr<Server_Network> fast = Load(c, original);
  Pattern_Table patterns(c, 77);
  Configuration* pattern = patterns.At(0);
  before->MAJ_Valeur(pattern);
  before->Run(0);
  const double d0 = pattern->Out(0) - before->Recup_Valeur(0);
  const double d1 = pattern->Out(1) - before->Recup_Valeur(1);
  Fast_Trainer trainer(*fast);
  const Pass_Figures figures = trainer.Train_Pass_Figures(patterns.Table(), 1, c.tolerance, nullptr);
  EXPECT_EQ(figures.trained, 1);
  EXPECT_EQ(figures.outputs, 2);
  EXPECT_EQ(figures.squared_error_sum, d0 * d0 + d1 * d1);
  EXPECT_EQ(figures.Mean_Squared_Error(), (d0 * d0 + d1 * d1) / 2.0);
  EXPECT_EQ(Pass_Figures{}.Mean_Squared_Error(), 0.0);
}

// A stop set before the pass trains nothing; one set while a pass runs ends it after a pattern, the state
// being that of the patterns trained, and the trainer trains on from there.
TEST(PassFiguresTest, StopEndsThePassAfterAPattern) {
  const Case c{"stop", {16, 12, 4}, Data::ordinary, 25, 0.01, 4000, 0};
  const std::string original = Original_Network(c);
  std::unique_ptr<Server_Network> object = Load(c, original);
  std::unique_ptr<Server_Network> fast = Load(c, original);
  Pattern_Table patterns(c, 91);
  for (Fast_Trainer::Kernels kernels : {Fast_Trainer::Kernels::best, Fast_Trainer::Kernels::portable}) {
    Fast_Trainer trainer(*fast, kernels);
    std::atomic<bool> stop{true};
    EXPECT_EQ(trainer.Train_Pass_Figures(patterns.Table(), patterns.Count(), c.tolerance, &stop).trained, 0);
    Expect_Same_State(*object, trainer, *fast, "after a stop before the pass");

    // A thread sets the stop while passes run; until it lands inside a pass, both paths train whole passes.
    stop = false;
    std::thread stopper([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      stop = true;
    });
    Pass_Figures figures;
    do {
      figures = trainer.Train_Pass_Figures(patterns.Table(), patterns.Count(), c.tolerance, &stop);
      EXPECT_EQ(Figures_Difference(Train_Pass_Figures(*object, patterns.Table(), figures.trained, c.tolerance, nullptr),
                                   figures),
                "");
    } while (figures.trained == patterns.Count());
    stopper.join();
    Expect_Same_State(*object, trainer, *fast, "after a stop inside a pass");
    EXPECT_EQ(Figures_Difference(Train_Pass_Figures(*object, patterns.Table(), patterns.Count(), c.tolerance, nullptr),
                                 trainer.Train_Pass_Figures(patterns.Table(), patterns.Count(), c.tolerance, nullptr)),
              "");
    Expect_Same_State(*object, trainer, *fast, "after a pass following the stop");
  }
}

}  // namespace

// A trainer made from layer sizes asks its object path gate before it builds its objects. A gate that refuses
// leaves it on its arrays as they were at the start of the pass, the pass trained no pattern; one that lets
// it go trains the pass on the objects, with the figures of a trainer that has no gate.
TEST(FastTrainerGateTest, ARefusedGateKeepsTheArraysAsTheyWereAndALetGoTrainsOnTheObjects) {
  // Steps past the largest double: a learning rate of 1e300 on targets of 1e10.
  const double inputs[] = {0, 0, 0, 1, 1, 0, 1, 1};
  const double targets[] = {0, 1e10, 1e10, 0};
  const Flat_Patterns patterns{inputs, targets, 4, 2, 1};
  const auto made = [] {
    std::lock_guard<std::mutex> lock(Random_Mutex());
    srand(7);
    return std::make_unique<Fast_Trainer>(1e300, 0.5, std::vector<int>{2, 4, 1});
  };
  std::unique_ptr<Fast_Trainer> gated = made();
  std::unique_ptr<Fast_Trainer> plain = made();
  std::string untrained;
  ASSERT_TRUE(made()->Network_Text(&untrained));
  int asked = 0;
  bool let_go = false;
  gated->Set_Object_Path_Gate([&] {
    ++asked;
    return let_go;
  });

  const Pass_Figures refused = gated->Train_Pass_Figures(patterns, 0.1, nullptr);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(refused.trained, 0);
  EXPECT_TRUE(gated->Object_Path_Refused());
  EXPECT_FALSE(gated->On_Object_Path());
  EXPECT_EQ(gated->Network(), nullptr) << "objects were built";
  std::string text;
  ASSERT_TRUE(gated->Network_Text(&text));
  EXPECT_EQ(text, untrained);

  let_go = true;
  const Pass_Figures trained = gated->Train_Pass_Figures(patterns, 0.1, nullptr);
  const Pass_Figures expected = plain->Train_Pass_Figures(patterns, 0.1, nullptr);
  EXPECT_EQ(asked, 2);
  ASSERT_TRUE(plain->On_Object_Path());
  EXPECT_TRUE(gated->On_Object_Path());
  EXPECT_FALSE(gated->Object_Path_Refused());
  EXPECT_EQ(trained.trained, expected.trained);
  EXPECT_EQ(trained.learned, expected.learned);
  EXPECT_EQ(std::bit_cast<uint64_t>(trained.squared_error_sum), std::bit_cast<uint64_t>(expected.squared_error_sum));
  // Later passes stay on the objects and never ask again.
  gated->Train_Pass_Figures(patterns, 0.1, nullptr);
  EXPECT_EQ(asked, 2);
}
