/*
 * Scores outputs against labelled targets. Both entry points feed rows in order to a Tally, which
 * settles at construction whether the targets are classes, accumulates sums in Add and divides
 * only in Result. Evaluate runs the network for each row, reusing its buffers, while
 * Evaluate_Outputs steps through finished rows. A Tally refers to the patterns without copying
 * them, so they must outlive it.
 */
#include "backprop/evaluation.h"

#include <algorithm>
#include <cmath>

bool Targets_Are_Classes(const Flat_Patterns& patterns) {
  if (patterns.count <= 0 || patterns.out_size <= 0) return false;
  for (int p = 0; p < patterns.count; ++p) {
    const double* t = patterns.Out(p);
    int ones = 0;
    for (int j = 0; j < patterns.out_size; ++j) {
      if (t[j] == 1.0) {
        ++ones;
      } else if (t[j] != 0.0) {
        // A NaN target also ends here, since it compares unequal to 0.0.
        return false;
      }
    }
    if (patterns.out_size > 1 && ones != 1) return false;
  }
  return true;
}

int Target_Class(const Flat_Patterns& patterns, int p) {
  const double* t = patterns.Out(p);
  if (patterns.out_size == 1) return t[0] == 1.0 ? 1 : 0;
  return int(std::max_element(t, t + patterns.out_size) - t);
}

namespace {

// The figures of an evaluation, row by row in row order.
class Tally {
 public:
  explicit Tally(const Flat_Patterns& patterns) : patterns_(patterns) {
    result_.rows = patterns.count;
    result_.classes = Targets_Are_Classes(patterns);
    // One output still separates two classes, 0 and 1, hence the minimum of 2.
    result_.class_count = result_.classes ? std::max(2, patterns.out_size) : 0;
    if (result_.classes) {
      result_.confusion.assign(std::size_t(result_.class_count) * std::size_t(result_.class_count), 0);
    }
  }

  // Row p's outputs `o` (out_size of them).
  void Add(int p, const double* o) {
    const int n_out = patterns_.out_size;
    const double* t = patterns_.Out(p);
    for (int j = 0; j < n_out; ++j) {
      const double d = t[j] - o[j];
      squared_ = squared_ + d * d;
    }
    if (!result_.classes) return;
    const int truth = Target_Class(patterns_, p);
    const int guess = n_out == 1 ? (o[0] >= 0.5 ? 1 : 0) : int(std::max_element(o, o + n_out) - o);
    double probability = n_out == 1 ? (truth == 1 ? o[0] : 1.0 - o[0]) : o[truth];
    probability = std::clamp(probability, 1e-15, 1.0 - 1e-15);
    // NaN passes through the clamp because its comparisons are false, so it gets the lowest
    // probability here; either way a row adds at most about 34.5 to the loss.
    if (std::isnan(probability)) probability = 1e-15;
    loss_ += -std::log(probability);
    if (guess == truth) ++right_;
    // Row-major index: with 3 classes, truth 2 and guess 1 count in cell 2 * 3 + 1 = 7.
    ++result_.confusion[std::size_t(truth) * std::size_t(result_.class_count) + std::size_t(guess)];
  }

  Evaluation Result() {
    const int n_out = patterns_.out_size;
    // Without rows or outputs the figures keep their 0.0 instead of dividing by zero.
    if (patterns_.count > 0 && n_out > 0) {
      result_.mean_squared_error = squared_ / (double(patterns_.count) * double(n_out));
      if (result_.classes) {
        result_.accuracy = double(right_) / double(patterns_.count);
        result_.log_loss = loss_ / double(patterns_.count);
      }
    }
    return result_;
  }

 private:
  const Flat_Patterns& patterns_;
  Evaluation result_;
  double squared_ = 0.0;
  double loss_ = 0.0;
  int right_ = 0;
};

}  // namespace

Evaluation Evaluate(const Flat_Network& network, const Flat_Patterns& patterns) {
  Tally tally(patterns);
  const int n_out = patterns.out_size;
  Flat_Network::Scratch scratch(network);
  std::vector<double> o(std::size_t(std::max(1, n_out)));
  // Sized for the wider of network and rows; inputs beyond a row's own stay 0.0 throughout.
  std::vector<double> in(std::size_t(std::max(network.Inputs(), patterns.in_size)), 0.0);
  for (int p = 0; p < patterns.count; ++p) {
    std::copy(patterns.In(p), patterns.In(p) + patterns.in_size, in.begin());
    network.Run(in.data(), o.data(), scratch);
    tally.Add(p, o.data());
  }
  return tally.Result();
}

Evaluation Evaluate_Outputs(const Flat_Patterns& patterns, const double* outputs) {
  Tally tally(patterns);
  // Widened before multiplying, so a large row offset does not overflow int.
  for (int p = 0; p < patterns.count; ++p) tally.Add(p, outputs + std::size_t(p) * std::size_t(patterns.out_size));
  return tally.Result();
}
