// The training loop: its end rule with tolerated failures and its bounds, its stop signal, its curve and
// its time, and its validation patterns against the object path.
#include "server/work/training_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "backprop/evaluation.h"
#include "backprop/flat_network.h"
#include "backprop/training_pass.h"
#include "core/random.h"
#include "platform/os.h"
#include "server/work/network_ids.h"

namespace {

// Checks Train_Network by running it beside a reference that trains an identically seeded network
// one pass at a time, then comparing pass counts, error figures and the networks' file texts. Data
// owns the patterns and offers the pointer table that the passes take; Build makes repeatable
// networks, and Text turns one into a comparable string. Comparisons are exact, so the seed,
// layers, rates and pattern order must agree on both sides. The last test drives the overload
// taking a Fast_Trainer and flat patterns, and replays its shuffles and its choice of the best
// pass by hand.
struct Data {
  std::vector<std::unique_ptr<Configuration>> owned;
  // Points into `owned`, in the same order. The configurations live on the heap, so these pointers
  // stay good when either vector grows and when a Data is moved out of a function.
  std::vector<Configuration*> table;
  void Add(std::vector<double> in, std::vector<double> out) {
    // The third argument numbers the patterns from 1: it is computed before the push, so the first
    // pattern gets 0 + 1.
    owned.push_back(
        std::make_unique<Configuration>(int(in.size()), int(out.size()), int(owned.size() + 1), in.data(), out.data()));
    table.push_back(owned.back().get());
  }
};

std::unique_ptr<Server_Network> Build(std::vector<int> layers, unsigned seed, double learning_rate = 0.5,
                                      double momentum = 0.9) {
  // Held over both the seeding and the construction, so that no other holder of this mutex can
  // reseed or draw in between. The comparisons below need two calls with the same arguments to
  // give the same starting network.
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
  // This check is not fatal: if renumbering fails, the test is marked failed and the caller still
  // gets whatever `renumbered` holds.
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
    // Counted before the check, so the pass that learns all four patterns is included, as it must
    // be in result.passes.
    ++passes;
    if (Train_Pass(*reference, data.table.data(), 4, 0.1) == 4) break;
    // Keeps a seed that never converges from looping for ever.
    ASSERT_LT(passes, 100000) << "the reference does not converge for this seed";
  }
  auto network = Build({2, 4, 1}, 11);
  std::vector<int32> seen;
  const TrainingResult result = Train_Network(*network, data.table.data(), 4, 0.1, TrainingLimits{},
                                              [&seen](int32 pass, int32, double) { seen.push_back(pass); });
  EXPECT_TRUE(result.converged);
  EXPECT_EQ(result.passes, passes);
  EXPECT_EQ(result.unlearned, 0);
  EXPECT_EQ(Text(*network), Text(*reference));
  // Fatal, because front() and back() below need a vector that is not empty.
  ASSERT_EQ(seen.size(), size_t(passes));
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(seen.back(), passes);
}

TEST(TrainingLoopTest, ToleratedFailuresEndTrainingOnContradictoryData) {
  Data data = Contradictory();
  auto network = Build({1, 1}, 3, 0.5, 0.0);
  TrainingLimits limits;
  // No single output lies within 0.4 of both 1 and 0. An output above 0.6 satisfies the three
  // patterns asking for 1 and leaves one unlearned, which this limit accepts.
  limits.tolerated_failures = 1;
  limits.max_passes = 10000;
  const TrainingResult result = Train_Network(*network, data.table.data(), 4, 0.4, limits, nullptr);
  EXPECT_TRUE(result.converged);
  EXPECT_EQ(result.unlearned, 1);
  EXPECT_GE(result.passes, 1);

  // A fresh network from the same seed, since the first one is already trained. With no failure
  // tolerated, only the pass bound can end this run.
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

  // With max_passes at 0 a pass is still made, so the deadline is what ends this run. The network
  // carries on from its 25 passes, but result.passes counts this call alone: 1, not 26.
  limits.max_passes = 0;
  limits.deadline = system_time();  // already passed: one pass, then the bound
  result = Train_Network(*network, data.table.data(), 4, 0.1, limits, nullptr);
  EXPECT_FALSE(result.converged);
  EXPECT_EQ(result.passes, 1);
}

// Many copies of Contradictory(): a training that never converges, for stopping and for long curves.
Data Contradictory_Times(int copies) {
  // Each copy adds a pair with the same input and opposite targets, so 10 copies make 20 patterns
  // and 20000 make 40000.
  Data d;
  for (int i = 0; i < copies; ++i) {
    d.Add({1}, {1});
    d.Add({1}, {0});
  }
  return d;
}

// The object path's training for `passes` whole passes, then `patterns` patterns of one more.
std::string Reference_Text(const Data& data, int passes, int patterns) {
  // These arguments must stay those of the stop tests' own networks, or the texts compared would
  // differ from the start.
  auto reference = Build({1, 1}, 3, 0.5, 0.0);
  for (int p = 0; p < passes; ++p) Train_Pass(*reference, data.table.data(), int(data.table.size()), 0.4);
  // A smaller count trains only the front of the table. For 3 passes and 120 patterns, the network
  // sees the whole table three times and then its first 120 entries.
  Train_Pass(*reference, data.table.data(), patterns, 0.4);
  return Text(*reference);
}

TEST(TrainingLoopTest, AStopSetBeforeTrainingTrainsNothing) {
  Data data = Contradictory_Times(10);
  auto network = Build({1, 1}, 3, 0.5, 0.0);
  const std::string before = Text(*network);
  std::atomic<bool> stop{true};
  int32 observed = 0;
  const TrainingResult result =
      Train_Network(*network, data.table.data(), 20, 0.4, TrainingLimits{}, [&](int32, int32, double) { ++observed; }, &stop);
  EXPECT_TRUE(result.stopped);
  EXPECT_FALSE(result.converged);
  EXPECT_EQ(result.passes, 0);
  EXPECT_EQ(result.stopped_pass_patterns, 0);
  EXPECT_EQ(observed, 0);
  EXPECT_TRUE(result.curve.Points().empty());
  EXPECT_EQ(Text(*network), before);
}

TEST(TrainingLoopTest, AStopInsideAPassEndsItAfterAPattern) {
  // Large passes, so that the stop almost always lands inside one; wherever it lands, the network must be
  // that of the passes and patterns the result names.
  Data data = Contradictory_Times(20000);
  const int32 count = int32(data.table.size());
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Built anew for each attempt, because Reference_Text always starts from the untrained
    // network.
    auto network = Build({1, 1}, 3, 0.5, 0.0);
    std::atomic<bool> stop{false};
    int32 observed = 0;
    std::thread stopper([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stop = true;
    });
    const TrainingResult result = Train_Network(*network, data.table.data(), count, 0.4, TrainingLimits{},
                                                [&](int32, int32, double) { ++observed; }, &stop);
    // Joined before the first fatal check: an ASSERT that returned with the thread still joinable
    // would end the whole program.
    stopper.join();
    ASSERT_TRUE(result.stopped);
    EXPECT_FALSE(result.converged);
    EXPECT_EQ(observed, result.passes);
    // The interrupted pass adds no point and no observer call. The sizes agree only while the
    // passes number at most 1,000, beyond which the curve is thinned; the large pattern table
    // keeps them few.
    EXPECT_EQ(result.curve.Points().size(), std::size_t(result.passes));
    // Strictly less, since a pass that reaches its last pattern counts in result.passes instead.
    EXPECT_LT(result.stopped_pass_patterns, count);
    EXPECT_EQ(Text(*network), Reference_Text(data, result.passes, result.stopped_pass_patterns));
    // One stop inside a pass is enough. An attempt that lands between passes has still been
    // compared above, and another is made.
    if (result.stopped_pass_patterns > 0) return;
  }
  ADD_FAILURE() << "the stop never landed inside a pass";
}

TEST(TrainingLoopTest, AStopNeverSetChangesNothing) {
  Data data = Xor();
  auto plain = Build({2, 4, 1}, 11);
  auto watched = Build({2, 4, 1}, 11);
  std::atomic<bool> stop{false};
  // No stop flag at all here, against a flag that stays false in the next call; both must take the
  // same steps to the last bit.
  const TrainingResult a = Train_Network(*plain, data.table.data(), 4, 0.1, TrainingLimits{}, nullptr);
  const TrainingResult b = Train_Network(*watched, data.table.data(), 4, 0.1, TrainingLimits{}, nullptr, &stop);
  EXPECT_TRUE(b.converged);
  EXPECT_FALSE(b.stopped);
  EXPECT_EQ(b.passes, a.passes);
  EXPECT_EQ(b.unlearned, a.unlearned);
  EXPECT_EQ(b.mean_squared_error, a.mean_squared_error);
  EXPECT_EQ(b.curve.Points().size(), a.curve.Points().size());
  EXPECT_EQ(Text(*watched), Text(*plain));
}

// The observer is given each pass's figures as the curve keeps them.
TEST(TrainingLoopTest, TheCurveAndTheObserverHoldEveryPassOfAShortTraining) {
  Data data = Contradictory();
  auto network = Build({1, 1}, 3, 0.5, 0.0);
  auto reference = Build({1, 1}, 3, 0.5, 0.0);
  TrainingLimits limits;
  // Well under the curve's 1,000 points, so nothing is thinned and point pass - 1 belongs to that
  // pass.
  limits.max_passes = 40;
  std::vector<CurvePoint> observed;
  const TrainingResult result =
      Train_Network(*network, data.table.data(), 4, 0.4, limits, [&observed](int32 pass, int32 learned, double error) {
        observed.push_back(CurvePoint{pass, learned, error});
      });
  const std::vector<CurvePoint> points = result.curve.Points();
  ASSERT_EQ(points.size(), 40u);
  ASSERT_EQ(observed.size(), 40u);
  for (int32 pass = 1; pass <= 40; ++pass) {
    // Trains the reference by one more pass as well as measuring it, so this must run exactly once
    // per iteration, in pass order.
    const Pass_Figures figures = Train_Pass_Figures(*reference, data.table.data(), 4, 0.4, nullptr);
    EXPECT_EQ(points[pass - 1].pass, pass);
    EXPECT_EQ(points[pass - 1].learned, figures.learned);
    EXPECT_EQ(points[pass - 1].mean_squared_error, figures.Mean_Squared_Error());
    EXPECT_FALSE(points[pass - 1].validation_error);
    EXPECT_EQ(observed[pass - 1].pass, pass);
    EXPECT_EQ(observed[pass - 1].learned, figures.learned);
    EXPECT_EQ(observed[pass - 1].mean_squared_error, figures.Mean_Squared_Error());
  }
  EXPECT_EQ(result.mean_squared_error, points.back().mean_squared_error);
  EXPECT_GT(result.mean_squared_error, 0.0);
}

TEST(TrainingLoopTest, TheCurveOfALongTrainingIsThinnedToAThousandPoints) {
  Data data = Contradictory();
  auto network = Build({1, 1}, 3, 0.5, 0.0);
  TrainingLimits limits;
  // From pass 1 to pass 300001 there are 300000 steps over 999 gaps, about 300.3 each, which is
  // the 300 in the bounds below.
  limits.max_passes = 300001;
  const TrainingResult result = Train_Network(*network, data.table.data(), 4, 0.4, limits, nullptr);
  EXPECT_EQ(result.passes, 300001);
  EXPECT_LE(result.curve.Kept(), TrainingCurve::kKeptBound + 1);
  const std::vector<CurvePoint> points = result.curve.Points();
  ASSERT_EQ(points.size(), TrainingCurve::kMaxPoints);
  EXPECT_EQ(points.front().pass, 1);
  EXPECT_EQ(points.back().pass, 300001);
  EXPECT_EQ(points.back().mean_squared_error, result.mean_squared_error);
  for (std::size_t i = 1; i < points.size(); ++i) {
    const int32 gap = points[i].pass - points[i - 1].pass;
    EXPECT_GE(gap, 300 - 64) << i;  // 300 apart, give or take the curve's spacing
    EXPECT_LE(gap, 300 + 64) << i;
  }
}

TEST(TrainingLoopTest, TheTrainingTimeIsMeasured) {
  Data data = Contradictory();
  auto network = Build({1, 1}, 3, 0.5, 0.0);
  TrainingLimits limits;
  limits.max_passes = 2000;
  // Read before the call, and again after it, so this interval encloses the one the loop measures
  // and can serve as its upper limit. The clock counts microseconds, hence the division by 1e6.
  const bigtime_t start = system_time();
  const TrainingResult result = Train_Network(*network, data.table.data(), 4, 0.4, limits, nullptr);
  const double elapsed = double(system_time() - start) / 1e6;
  EXPECT_GT(result.seconds, 0.0);
  EXPECT_LE(result.seconds, elapsed);
  // With no patterns the mean must be 0, not the NaN of 0 / 0, which would fail this comparison.
  EXPECT_EQ(Train_Network(*network, data.table.data(), 0, 0.4, limits, nullptr).mean_squared_error, 0.0);
}

// Validation patterns of their own, with the patience, a shuffle and every mode: the loop on the fast path
// stores the network that the object path holds after the best pass, the pass of the lowest validation error
// of the object path's own networks (each evaluated from its file), and it stops the patience after it. Its
// curve has each pass's validation error.
TEST(TrainingLoopTest, ValidationPatternsStopByPatienceOnTheObjectPathsBestNetwork) {
  const std::vector<int> layers = {4, 7, 3};
  const Training_Mode mode{.bias = true, .cross_entropy = true, .softmax = true};
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> noise(-0.9, 0.9);
  // Pattern p belongs to class p % 3: input c is raised by 1, and the targets are 1 for c and 0
  // elsewhere. Noise of up to 0.9 either way makes the classes overlap, as a raised input can fall
  // to about 0.1 and another reach about 0.9. The fourth input is noise alone.
  const auto patterns = [&](int count, std::vector<double>* inputs, std::vector<double>* targets) {
    for (int p = 0; p < count; ++p) {
      const int c = p % 3;
      for (int i = 0; i < 4; ++i) inputs->push_back((i == c ? 1.0 : 0.0) + noise(rng));
      for (int j = 0; j < 3; ++j) targets->push_back(j == c ? 1.0 : 0.0);
    }
  };
  std::vector<double> in, out, held_in, held_out;
  patterns(45, &in, &out);
  // Drawn from the same generator after the training patterns, so the held-out ones differ from
  // them. Swapping the two calls would change both sets.
  patterns(15, &held_in, &held_out);
  // The data pointers are taken once the vectors are full, since a later push_back could move
  // their storage.
  const Flat_Patterns train{in.data(), out.data(), 45, 4, 3};
  const Flat_Patterns held{held_in.data(), held_out.data(), 15, 4, 3};

  auto reference = Build(layers, 29, 0.4, 0.5);
  reference->Set_Training_Mode(mode);
  auto fast_network = Build(layers, 29, 0.4, 0.5);
  fast_network->Set_Training_Mode(mode);
  Fast_Trainer trainer(*fast_network);
  TrainingOptions options;
  options.shuffle = true;
  options.shuffle_seed = 41;
  options.validation = &held;
  options.patience = 6;
  TrainingLimits limits;
  limits.max_passes = 5000;
  // The tolerance of 1e-9 is meant to be out of reach, leaving the patience to end the run. Such
  // an end is still reported as converged, with stopped_early set beside it.
  const TrainingResult result = Train_Network(trainer, train, 1e-9, limits, nullptr, nullptr, options);
  ASSERT_TRUE(result.converged) << result.passes;
  ASSERT_TRUE(result.stopped_early);
  // The run ends at the sixth pass in a row without a better validation error: a best pass of 20
  // would end it at 26.
  EXPECT_EQ(result.passes, result.best_pass + 6);
  EXPECT_GT(result.best_pass, 1) << "the first pass was the best: nothing to pick";

  // Set to 0..44 once, outside the loop: each pass shuffles the order left by the one before, not
  // a fresh sequence.
  std::vector<int> order(45);
  for (int p = 0; p < 45; ++p) order[std::size_t(p)] = p;
  std::mt19937 draws(41);
  int32 best = 0;
  double best_error = 0.0;
  std::string best_text;
  for (int32 pass = 1; pass <= result.passes; ++pass) {
    // Must match the loop's own shuffle draw for draw: 44 draws a pass, from the top down, the
    // first taken modulo 45 to swap position 44 with one of 0 to 44. One draw more or fewer would
    // put the later passes out of step.
    for (int p = 44; p > 0; --p) std::swap(order[std::size_t(p)], order[draws() % uint32(p + 1)]);
    Train_Pass_Figures(*reference, train, 1e-9, nullptr, order.data());
    const std::string text = Text(*reference);
    Flat_Network from_file;
    ASSERT_TRUE(Flat_Network::From_Text(text, &from_file));
    const double error = Evaluate(from_file, held).mean_squared_error;
    // Indexing by pass - 1 holds only while the run has at most 1,000 passes, although max_passes
    // would allow 5000. The value is copied because Points() returns a temporary.
    const std::optional<double> in_curve = result.curve.Points()[std::size_t(pass - 1)].validation_error;
    ASSERT_TRUE(in_curve) << "pass " << pass;
    // Compares the bits, so even a 0.0 against a -0.0 would count as a difference.
    EXPECT_EQ(std::memcmp(&*in_curve, &error, sizeof error), 0) << "pass " << pass;
    // Strictly lower, so of equal errors the earliest pass stays the best; a best of 0 means that
    // no pass has been taken yet.
    if (best == 0 || error < best_error) {
      best = pass;
      best_error = error;
      best_text = text;
    }
  }
  EXPECT_EQ(result.best_pass, best) << "of " << result.passes;
  EXPECT_EQ(std::memcmp(&result.validation_error, &best_error, sizeof best_error), 0);
  // The reference has trained on past its best pass, hence the text saved above. The result's text
  // is compared as it is, so its ids must already be numbered from zero, as Text gives them.
  EXPECT_EQ(result.best_network_text, best_text);
}

}  // namespace
