// Training_Mode: what a network computes and learns beyond the plain sigmoid nodes trained on the squared
// error: a true bias weight on every computing node, the cross-entropy output error (delta = t - o instead
// of ((1 - o) * o) * (t - o)), and softmax output units (with the cross-entropy error only).
//
// How a node holds it: a computing node of a plain network has 3 values (output, learning rate, momentum).
// A computing node of a network with a mode has kModeValues: value 3 its mode code (the sum of the bits
// below; hidden nodes hold only the bias bit, output nodes the whole mode), value 4 its bias (0.0 when
// built), value 5 the bias's previous step. The file keeps a node's values as they are, so it is still read
// by a loader that knows no modes (docs/data-formats.md); the rules of the mode come from value 3.
//
// The bias is the weight of a link from a node of constant value 1.0, added after the weighted sum of the
// node's links: sum = bias + sum. It learns as a link does: step = rate * delta (1.0 times it), bias =
// ((momentum * previous step) + step) + bias. Softmax: z the output layer's sums, m their largest (taken in
// ascending order), e_j = exp(z_j - m) through libm, s the sum of the e_j from 0.0 in ascending order,
// o_j = e_j / s. Every trainer and every forward run computes exactly these operations, in this order.
//
// Pure values and functions; any thread.
#pragma once

#include <cmath>

class Neurone_Sur_Un_Reseau;

inline constexpr int kModeValues = 6;
inline constexpr int kModeValue = 3;
inline constexpr int kBiasValue = 4;
inline constexpr int kBiasStepValue = 5;

struct Training_Mode {
  bool bias = false;
  bool cross_entropy = false;
  bool softmax = false;

  bool Plain() const { return !bias && !cross_entropy && !softmax; }
  // The code an output node holds in value 3, and the one a hidden node holds.
  double Output_Code() const { return (bias ? 1.0 : 0.0) + (cross_entropy ? 2.0 : 0.0) + (softmax ? 4.0 : 0.0); }
  double Hidden_Code() const { return bias ? 1.0 : 0.0; }
  // The mode of a code; false when the code is not one of the codes above.
  static bool From_Code(double code, Training_Mode* mode) {
    if (!(code >= 0.0 && code <= 7.0) || code != std::floor(code)) return false;
    const int bits = static_cast<int>(code);
    mode->bias = (bits & 1) != 0;
    mode->cross_entropy = (bits & 2) != 0;
    mode->softmax = (bits & 4) != 0;
    return true;
  }
  bool operator==(const Training_Mode&) const = default;
};

// The mode a computing node holds: plain for a node of fewer than kModeValues values or of a code that is
// none of the codes.
Training_Mode Node_Mode(Neurone_Sur_Un_Reseau& node);

// The softmax of z[0 .. n-1] in place, as described above.
inline void Softmax_In_Place(double* z, int n) {
  if (n <= 0) return;
  double m = z[0];
  for (int j = 1; j < n; ++j) {
    if (z[j] > m) m = z[j];
  }
  double s = 0.0;
  for (int j = 0; j < n; ++j) {
    z[j] = std::exp(z[j] - m);
    s = s + z[j];
  }
  for (int j = 0; j < n; ++j) z[j] = z[j] / s;
}
