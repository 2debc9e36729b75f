/*
 * Builds a named training shape into one Data_Set, drawing from a generator seeded anew in each
 * call, so a set does not depend on what was built before it. Make_Data_Set picks the builder:
 * noisy class templates, vectors labelled by a random linear rule, or the fixed XOR table.
 * Pattern_Table then wraps each pattern for training, and Small_Network_Text separately writes
 * network text without any random draws.
 */
#include "bench/synthetic_data.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace bench {
namespace {

// Images adds its pixel count (64 or 784) and Dense adds 7, so each random shape has its own
// sequence.
constexpr unsigned kSeed = 20261222;

// Ten classes of side x side images: each pattern is its class's template with noise, clipped to [0, 1].
Data_Set Images(const std::string& name, int side, int hidden, int count, double lit_share) {
  Data_Set data;
  data.name = name;
  const int pixels = side * side;
  data.layers = {pixels, hidden, 10};
  data.count = count;
  std::mt19937_64 rng(kSeed + pixels);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.15);
  std::vector<std::vector<double>> templates(10, std::vector<double>(pixels));
  for (auto& t : templates) {
    // A lit pixel takes a second draw and lands in [0.5, 1); a dark one takes one draw, so
    // changing lit_share shifts every later number.
    for (double& v : t) v = unit(rng) < lit_share ? 0.5 + 0.5 * unit(rng) : 0.0;
  }
  for (int p = 0; p < count; ++p) {
    // Labels cycle, so classes differ by at most one pattern: of 1797, classes 0 to 6 get 180 and
    // 7 to 9 get 179.
    const int label = p % 10;
    for (int i = 0; i < pixels; ++i) {
      double v = templates[label][i] + noise(rng);
      data.inputs.push_back(std::clamp(v, 0.0, 1.0));
    }
    for (int j = 0; j < 10; ++j) data.targets.push_back(j == label ? 1.0 : 0.0);
  }
  return data;
}

Data_Set Dense(const std::string& name, std::vector<int> layers, int count) {
  Data_Set data;
  data.name = name;
  data.layers = std::move(layers);
  data.count = count;
  std::mt19937_64 rng(kSeed + 7);
  std::uniform_real_distribution<double> in(-1.0, 1.0);
  const int n_in = data.Inputs();
  const int n_out = data.Outputs();
  std::vector<double> rule(static_cast<std::size_t>(n_in) * n_out);
  for (double& r : rule) r = in(rng) / 4;
  for (int p = 0; p < count; ++p) {
    std::vector<double> x(n_in);
    for (double& v : x) v = in(rng);
    data.inputs.insert(data.inputs.end(), x.begin(), x.end());
    for (int j = 0; j < n_out; ++j) {
      double s = 0.0;
      for (int i = 0; i < n_in; ++i) s += rule[static_cast<std::size_t>(j) * n_in + i] * x[i];
      // A sum of exactly zero counts as the low target.
      data.targets.push_back(s > 0 ? 0.9 : 0.1);
    }
  }
  return data;
}

Data_Set Xor() {
  Data_Set data;
  data.name = "2-4-1";
  data.layers = {2, 4, 1};
  data.count = 4;
  data.inputs = {0, 0, 0, 1, 1, 0, 1, 1};
  data.targets = {0, 1, 1, 0};
  return data;
}

}  // namespace

long long Data_Set::Connections() const {
  long long links = 0;
  // Widened before multiplying so that large layers do not overflow int; 64-32-10 gives 2048 + 320
  // = 2368.
  for (std::size_t l = 1; l < layers.size(); ++l) links += static_cast<long long>(layers[l - 1]) * layers[l];
  return links;
}

// Every name here needs a branch in Make_Data_Set, which aborts otherwise.
std::vector<std::string> Training_Shapes() { return {"64-32-10", "784-128-10", "100-100-100-10", "2-4-1"}; }

Data_Set Make_Data_Set(const std::string& shape) {
  if (shape == "64-32-10") return Images(shape, 8, 32, 1797, 0.45);
  if (shape == "784-128-10") return Images(shape, 28, 128, 3500, 0.2);
  if (shape == "100-100-100-10") return Dense(shape, {100, 100, 100, 10}, 1000);
  if (shape == "2-4-1") return Xor();
  std::fprintf(stderr, "unknown shape %s\n", shape.c_str());
  std::abort();
}

Pattern_Table::Pattern_Table(const Data_Set& data) {
  for (int p = 0; p < data.count; ++p) {
    owned_.push_back(std::make_unique<Configuration>(data.Inputs(), data.Outputs(), p + 1,
                                                     const_cast<double*>(data.Input(p)),
                                                     const_cast<double*>(data.Target(p))));
    // The raw pointer stays valid as owned_ grows, since only the unique_ptrs move.
    table_.push_back(owned_.back().get());
  }
}

std::string Small_Network_Text(int n) {
  // The 7 and 12 must match the loops below: 2 + 4 + 1 nodes, 2 * 4 + 4 * 1 links.
  std::string text = "0\n3\n2\n4\n1\n7\n12\n";
  for (int node = 1; node <= 7; ++node) {
    text += "   " + std::to_string(node) + "\n";
    text += node <= 2 ? "1 1\n1 0\n" : "3 0." + std::to_string(100000 + n) + " 0.5 0.9\n1 -0.0001\n";
  }
  for (int link = 0; link < 12; ++link) {
    // to_string keeps six decimals, so n = 1000 turns 0.001000 into 0.001001, while small n show
    // only in the node lines (n = 5 gives 0.100005).
    text += "   " + std::to_string(link) + " " + std::to_string(0.001 * (link + 1) + 1e-9 * n) + "    1    3\n";
  }
  return text;
}

}  // namespace bench
