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

Evaluation Evaluate(const Flat_Network& network, const Flat_Patterns& patterns) {
  Evaluation result;
  result.rows = patterns.count;
  result.classes = Targets_Are_Classes(patterns);
  const int n_out = patterns.out_size;
  result.class_count = result.classes ? std::max(2, n_out) : 0;
  if (result.classes) result.confusion.assign(std::size_t(result.class_count) * std::size_t(result.class_count), 0);
  Flat_Network::Scratch scratch(network);
  std::vector<double> o(std::size_t(std::max(1, n_out)));
  std::vector<double> in(std::size_t(std::max(network.Inputs(), patterns.in_size)), 0.0);
  double squared = 0.0;
  double loss = 0.0;
  int right = 0;
  for (int p = 0; p < patterns.count; ++p) {
    std::copy(patterns.In(p), patterns.In(p) + patterns.in_size, in.begin());
    network.Run(in.data(), o.data(), scratch);
    const double* t = patterns.Out(p);
    for (int j = 0; j < n_out; ++j) {
      const double d = t[j] - o[std::size_t(j)];
      squared = squared + d * d;
    }
    if (!result.classes) continue;
    const int truth = Target_Class(patterns, p);
    const int guess = n_out == 1 ? (o[0] >= 0.5 ? 1 : 0) : int(std::max_element(o.begin(), o.begin() + n_out) - o.begin());
    double probability = n_out == 1 ? (truth == 1 ? o[0] : 1.0 - o[0]) : o[std::size_t(truth)];
    probability = std::clamp(probability, 1e-15, 1.0 - 1e-15);
    if (std::isnan(probability)) probability = 1e-15;
    loss += -std::log(probability);
    if (guess == truth) ++right;
    ++result.confusion[std::size_t(truth) * std::size_t(result.class_count) + std::size_t(guess)];
  }
  if (patterns.count > 0 && n_out > 0) {
    result.mean_squared_error = squared / (double(patterns.count) * double(n_out));
    if (result.classes) {
      result.accuracy = double(right) / double(patterns.count);
      result.log_loss = loss / double(patterns.count);
    }
  }
  return result;
}
