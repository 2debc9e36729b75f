// Flat_Patterns: the patterns of one training held flat, as a learn request's decoding leaves them, so that
// the trainer reads them where they are instead of from one Configuration per pattern.
//
// Row p's inputs are the in_size doubles at inputs + p * in_size, its targets the out_size doubles at
// targets + p * out_size. A view: the caller owns both arrays, which must outlive it and stay unchanged while
// it is trained on. Any thread that may read the arrays may use it.
#pragma once

#include <cstddef>

struct Flat_Patterns {
  const double* inputs = nullptr;
  const double* targets = nullptr;
  int count = 0;
  int in_size = 0;
  int out_size = 0;

  const double* In(int p) const { return inputs + static_cast<std::size_t>(p) * static_cast<std::size_t>(in_size); }
  const double* Out(int p) const {
    return targets + static_cast<std::size_t>(p) * static_cast<std::size_t>(out_size);
  }
  // The first `rows` rows alone (rows <= count).
  Flat_Patterns First(int rows) const { return {inputs, targets, rows, in_size, out_size}; }
};
