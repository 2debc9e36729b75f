// The fast trainer's kernels: the loops over a layer pair's flat arrays (weighted sums, the transfer function,
// step factors, hidden deltas, the momentum update), each in a portable form and, on x86-64 processors that
// have AVX2, a four-lane form with exactly the same bits: the same operations on the same doubles in the same
// order per element, only several elements at a time. backprop/fast_trainer.h says how the arrays are laid
// out; every array is aligned to 32 bytes and padded to a multiple of kLanes doubles, padding holding zeros.
//
// Pure functions on the caller's arrays; any thread.
#pragma once

#include <cstddef>

constexpr std::size_t kLanes = 4;  // doubles in one AVX2 register

inline std::size_t Round_To_Lanes(std::size_t n) { return (n + kLanes - 1) / kLanes * kLanes; }

// The per-row terms of one layer pair's update: for destination d, its error (delta) e[d], the step factor
// c[d] = rate * e (this pattern) and previous_c[d] (the pattern before), and its momentum a[d].
struct Row_Terms {
  const double* e;
  const double* c;
  const double* previous_c;
  const double* a;
};

// One set of kernels. A layer pair's weights w are rows of `stride` doubles, one row per destination node
// (its in links, source order), unless the set keeps the first pair by source (first_sums, first_update).
struct Kernel_Set {
  // sums[d] = sum over s in source order of (x[s] * w[d][s]) + sum, from 0.0, for rows d < rows.
  void (*weighted_sums)(const double* w, std::size_t stride, int rows, const double* x, double* sums);
  // The momentum update of every row: step = x * c, weight = ((a * previous step) + step) + weight, the
  // previous step being x_prev * previous_c. With s not null, also s[j] = s[j] + (e * new weight) for every
  // row in ascending order: the lower layer's error sums over the updated weights.
  void (*update_rows)(double* w, std::size_t stride, int rows, const double* x, const double* x_prev,
                      const Row_Terms& terms, double* s);
  // update_rows without error sums (the first pair: input nodes do not learn), then the next pattern's
  // weighted sums over the updated weights into next_sums.
  void (*update_rows_then_sums)(double* w, std::size_t stride, int rows, const double* x, const double* x_prev,
                                const Row_Terms& terms, const double* next_x, double* next_sums);
  // out[i] = 1.0 / (1.0 + e[i]), e[i] being exp(-x[i]) taken by the caller through libm.
  void (*logistic)(const double* e, double* out, int n);
  // c[i] = rate[i] * e[i].
  void (*step_factors)(const double* rate, const double* e, double* c, int n);
  // e[i] = s[i] * ((1 - o[i]) * o[i]): the deltas of a hidden layer from its error sums and outputs.
  void (*hidden_deltas)(const double* s, const double* o, double* e, int n);
  bool vector;  // the four-lane kernels
  // The kernels of a first pair kept by source ([source][destination], each source's column padded to
  // padded_destinations), or null when this set keeps it by destination: the sums, and the update, fused with
  // the next pattern's sums when next_x is not null.
  void (*first_sums)(const double* w, std::size_t padded_destinations, int sources, const double* x,
                     double* sums);
  void (*first_update)(double* w, std::size_t padded_destinations, int sources, const double* x,
                       const double* x_prev, const Row_Terms& terms, const double* next_x, double* next_sums);
};

// The portable kernels.
const Kernel_Set& Portable_Kernels();
// The four-lane kernels when this build has them and the processor runs them; otherwise the portable ones.
const Kernel_Set& Best_Kernels();
