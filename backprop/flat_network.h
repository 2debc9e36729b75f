// Flat_Network: a loaded backpropagation network reduced to what its forward run reads, its layer sizes and
// its weights, kept in the fast trainer's layout (backprop/fast_trainer.h): per pair of adjacent layers a
// row-major [destination][source] matrix, each row padded with zeros to a multiple of four sources, in one
// 64-byte-aligned block. About 8 bytes a link.
//
// Run gives exactly the bits of Server_Network::Run on a network loaded from the same file: every node in
// ascending order, every weighted sum from 0.0 in source order as sum = (x * w) + sum, the transfer function
// e = exp(-sum) through libm, then 1.0 / (1.0 + e) (backprop/trainer_kernels.h: weighted_sums, logistic).
// Where NaNs meet, which one an operation returns depends on the operand order the compiler chose for the
// object path, so a run whose outputs hold a NaN is reported and its outputs are not to be used: the caller
// runs that input on the object network instead.
//
// From_File builds it straight from a network file's records, without building the object network and so
// without drawing from the shared generator (core/random.h): the object loader replaces every drawn weight
// with the file's, and the ids it draws do not reach the forward run. It accepts exactly the files that
// Server_Network's loader accepts, and takes the weights that loader would hold; on any failure it gives no
// reason of its own, since the object loader's texts are the ones a client sees.
//
// A network whose computing nodes hold a mode (backprop/training_mode.h) runs with it: the bias added after
// each weighted sum, the softmax of the output layer's sums, exactly as the object nodes compute them. A file
// whose nodes' codes do not agree (hidden nodes the output layer's bias bit) is not read here.
//
// Ownership: a Flat_Network owns its arrays; it can be moved, not copied. Thread rules: once built it is
// read-only, and any number of threads may Run it at once (each run's scratch is the caller's).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "backprop/aligned_buffer.h"
#include "backprop/cogniflux_network.h"
#include "backprop/training_mode.h"

class Flat_Network {
 public:
  Flat_Network() = default;
  Flat_Network(Flat_Network&&) noexcept = default;
  Flat_Network& operator=(Flat_Network&&) noexcept = default;

  // Reads the network file at `path`. True with *network set, or false (the file cannot be read, or the
  // object loader would refuse it) with *network unchanged.
  static bool From_File(const std::string& path, Flat_Network* network);
  // The network file's text itself, as From_File reads it.
  static bool From_Text(const std::string& text, Flat_Network* network);
  // The weights of a built or successfully loaded network, as they are now.
  static Flat_Network From_Network(Server_Network& network);

  int Inputs() const { return sizes_.empty() ? 0 : sizes_.front(); }
  int Outputs() const { return sizes_.empty() ? 0 : sizes_.back(); }
  const std::vector<int>& Layer_Sizes() const { return sizes_; }
  const Training_Mode& Mode() const { return mode_; }
  // The memory the network holds, in bytes.
  std::size_t Bytes() const;

  // Scratch for one thread's runs: two layers' values, padded.
  class Scratch {
   public:
    explicit Scratch(const Flat_Network& network);

   private:
    friend class Flat_Network;
    Aligned_Buffer a_;
    Aligned_Buffer b_;
    Aligned_Buffer e_;
  };

  // Runs one input vector (Inputs() doubles) into `outputs` (Outputs() doubles). Returns false when an output
  // is NaN (see above). REQUIRES: the network is built; `scratch` was made for it.
  bool Run(const double* inputs, double* outputs, Scratch& scratch) const;

  // Runs `count` vectors, laid out one after another, into `outputs`, on up to `threads` threads (the
  // calling one among them) when there are enough to share. Returns how many runs had a NaN output; their
  // indices are in *nan_runs (may be null) in ascending order.
  int Run_Many(const double* inputs, int count, double* outputs, int threads, std::vector<int>* nan_runs) const;

 private:
  friend class Fast_Trainer;
  struct Layer_Pair {
    int sources = 0;
    int destinations = 0;
    std::size_t stride = 0;  // sources rounded up to four
    std::size_t weights = 0; // offset of the matrix in weights_
    std::size_t biases = 0;  // offset of the destinations' biases in biases_
  };
  // Lays out the pairs of `sizes` and allocates zeroed weights.
  void Lay_Out(const std::vector<int>& sizes);

  std::vector<int> sizes_;
  std::vector<Layer_Pair> pairs_;
  std::size_t widest_ = 0;  // the widest layer, rounded up to a whole number of alignment units
  Aligned_Buffer weights_;
  Aligned_Buffer biases_;
  Training_Mode mode_;
};
