// Synthetic training sets for the benchmarks, made from a fixed seed (nothing is downloaded): the same
// numbers on every run and every machine that has the same standard library.
//
// Shapes: "64-32-10" (1797 patterns: 8x8 images of ten classes, each a noisy copy of its class's template,
// intensities in [0, 1], one-hot targets), "784-128-10" (3500 patterns: 28x28 images, built the same way,
// most pixels dark), "100-100-100-10" (1000 patterns: inputs uniform in [-1, 1], targets in [0, 1] from a
// fixed random linear rule), "2-4-1" (the four XOR patterns).
//
// A Data_Set owns its numbers; Pattern_Table turns one into the Configuration table that both training paths
// take. Thread rules: none of their own; a table is used by one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/configuration.h"

namespace bench {

struct Data_Set {
  std::string name;         // the shape, "64-32-10"
  std::vector<int> layers;  // layer sizes, input first
  int count = 0;            // patterns
  std::vector<double> inputs;   // count x layers.front(), pattern by pattern
  std::vector<double> targets;  // count x layers.back()

  int Inputs() const { return layers.front(); }
  int Outputs() const { return layers.back(); }
  const double* Input(int p) const { return inputs.data() + static_cast<std::size_t>(p) * Inputs(); }
  const double* Target(int p) const { return targets.data() + static_cast<std::size_t>(p) * Outputs(); }
  // Links of our network: the sum of the products of adjacent layer sizes.
  long long Connections() const;
};

// The four training shapes, in the order above.
std::vector<std::string> Training_Shapes();
// The data set of one of those shapes; aborts on an unknown name.
Data_Set Make_Data_Set(const std::string& shape);

// The text of a 2-4-1 network file as the server writes one, its weights a little different for each `n`: the
// networks of the store benchmarks.
std::string Small_Network_Text(int n);

class Pattern_Table {
 public:
  explicit Pattern_Table(const Data_Set& data);
  Configuration* const* Table() const { return table_.data(); }
  int Count() const { return static_cast<int>(table_.size()); }

 private:
  std::vector<std::unique_ptr<Configuration>> owned_;
  std::vector<Configuration*> table_;
};

}  // namespace bench
