/*
 * Turns a network, read from its file text or taken from its objects, into aligned weight and bias
 * arrays and runs inputs forward through them. Both builders size the arrays with Lay_Out, then
 * fill them in link order, so the offsets and strides set there are what Run later walks. A text
 * passes its count and mode checks before any weight is read, and a failed load leaves the target
 * network as it was. Run writes only to its scratch and outputs, which lets Run_Many share one
 * network among threads that each own a Scratch.
 */
#include "backprop/flat_network.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <thread>

#include "backprop/trainer_kernels.h"
#include "core/lien_sur_un_reseau.h"
#include "core/network_file.h"

namespace {

// The smallest node and link records, as the object loader bounds the counts by them (core/base_network.cc).
constexpr std::int64_t kMinNodeRecordBytes = 6;
constexpr std::int64_t kMinLinkRecordBytes = 4;
// The values and error terms a node record must hold at least: an input node (1, 1), a computing node (3, 1).
constexpr int kInputValues = 1;
constexpr int kComputingValues = 3;
constexpr int kErrorTerms = 1;
// Below this many multiplications a share, another thread costs more than it saves.
constexpr std::int64_t kMinLinksPerThread = std::int64_t{1} << 19;

// Reads a node record as Neurone_Sur_Un_Reseau::Lecture does; true when it holds at least `values` values and
// `errors` error terms. Values 3 to 5 of a computing node (its mode, bias and bias step) go to *mode_values
// when it has them; *mode_count is the number of those it has.
bool Read_Node_Record(std::istream& in, int values, int errors, double* mode_values, int* mode_count) {
  int id = 0;
  *mode_count = 0;
  if (!network_file::Read_Int(in, id, "the node id")) return false;
  for (int needed : {values, errors}) {
    int count = 0;
    if (!network_file::Read_Int(in, count, "a count") || count < 0) return false;
    for (int i = 0; i < count; ++i) {
      double value = 0.0;
      if (!network_file::Read_Double(in, value, "a value")) return false;
      if (needed == values && i >= kModeValue && i < kModeValues) mode_values[(*mode_count)++] = value;
    }
    // A longer list is accepted and read to its end, so the stream stands at the next record; only
    // a shorter one fails.
    if (count < needed) return false;
  }
  return !in.fail();
}

// The mode a node's values 3 to 5 give, as Node_Mode reads it.
Training_Mode Mode_Of(const double* mode_values, int mode_count) {
  Training_Mode mode;
  // A node with fewer than three mode values, or with a code that From_Code refuses, gets the
  // default mode instead of failing the load here.
  if (mode_count < kModeValues - kModeValue || !Training_Mode::From_Code(mode_values[0], &mode)) return {};
  return mode;
}

}  // namespace

// Gives each pair its offsets into two shared buffers. With 5 sources and 3 destinations the
// stride is 8, so the pair takes 24 doubles before the buffer's own rounding.
void Flat_Network::Lay_Out(const std::vector<int>& sizes) {
  sizes_ = sizes;
  pairs_.clear();
  std::size_t total = 0;
  std::size_t bias_total = 0;
  std::size_t widest = 0;
  // The widest layer of all counts, inputs and outputs included, because Run swaps its two value
  // buffers and either may have to hold any layer.
  for (std::size_t l = 0; l < sizes.size(); ++l) widest = std::max(widest, Round_To_Lanes(std::size_t(sizes[l])));
  for (std::size_t l = 0; l + 1 < sizes.size(); ++l) {
    Layer_Pair pair;
    pair.sources = sizes[l];
    pair.destinations = sizes[l + 1];
    pair.stride = Round_To_Lanes(std::size_t(pair.sources));
    pair.weights = total;
    total += Aligned_Buffer::Round_Up(pair.stride * std::size_t(pair.destinations));
    pair.biases = bias_total;
    bias_total += Aligned_Buffer::Round_Up(std::size_t(pair.destinations));
    pairs_.push_back(pair);
  }
  widest_ = Aligned_Buffer::Round_Up(widest);
  weights_ = Aligned_Buffer(total);
  biases_ = Aligned_Buffer(bias_total);
}

bool Flat_Network::From_File(const std::string& path, Flat_Network* network) {
  std::ifstream file(path);
  if (!file.is_open()) return false;
  return From_Text(network_file::Read_Rest(file), network);
}

bool Flat_Network::From_Text(const std::string& text, Flat_Network* network) {
  // The checks and reads of Reseau_Backpropagation::Lecture and Base_Network::Load_Measured, in their order.
  network_file::Memory_Stream in(text);
  int id = 0;
  int layer_count = 0;
  if (!network_file::Read_Int(in, id, "the network id")) return false;
  if (!network_file::Read_Int(in, layer_count, "the layer count") || layer_count < 2) return false;
  std::vector<int> sizes;
  std::int64_t nodes = 0;
  std::int64_t links = 0;
  constexpr std::int64_t kMaxCount = std::numeric_limits<int>::max();
  for (int i = 0; i < layer_count; ++i) {
    int size = 0;
    if (!network_file::Read_Int(in, size, "a layer size")) return false;
    sizes.push_back(size);
  }
  for (int i = 0; i < layer_count; ++i) {
    if (sizes[i] < 1) return false;
    nodes += sizes[i];
    if (i > 0) links += std::int64_t{sizes[i - 1]} * sizes[i];
    // Checked after each layer, so the 64-bit totals cannot overflow before they are refused. Two
    // layers of 70000 nodes would need 4900000000 links, above the int limit of 2147483647.
    if (nodes > kMaxCount || links > kMaxCount) return false;
  }
  int node_count = 0;
  int link_count = 0;
  if (!network_file::Read_Int(in, node_count, "the node count") ||
      !network_file::Read_Int(in, link_count, "the link count")) {
    return false;
  }
  if (node_count < 0 || link_count < 0) return false;
  const std::int64_t left = network_file::Bytes_Left(in);
  if (left < 0) return false;
  // Refuses counts that the remaining text is too short to hold, before any record is read. For 3
  // nodes and 2 links at least 18 + 8 - 1 = 25 bytes must be left.
  if (kMinNodeRecordBytes * node_count + kMinLinkRecordBytes * link_count - 1 > left) return false;
  if (node_count != nodes || link_count != links) return false;
  // The mode is the output layer's first node's; every computing node must hold the code of its layer.
  std::vector<double> biases;
  std::vector<Training_Mode> modes;
  std::vector<double> codes;
  for (int i = 0; i < node_count; ++i) {
    double mode_values[kModeValues - kModeValue] = {};
    int mode_count = 0;
    if (!Read_Node_Record(in, i < sizes[0] ? kInputValues : kComputingValues, kErrorTerms, mode_values, &mode_count)) {
      return false;
    }
    if (i < sizes[0]) continue;
    modes.push_back(Mode_Of(mode_values, mode_count));
    // The three lists share one index, the node's place after the input nodes. A code of -1.0
    // marks a node that lacks the full three mode values.
    codes.push_back(mode_count == kModeValues - kModeValue ? mode_values[0] : -1.0);
    biases.push_back(mode_count > 1 ? mode_values[1] : 0.0);
  }
  // Index of the first output node among the computing nodes: for layers 2, 3, 1 it is 6 - 2 - 1 =
  // 3, just after the three hidden ones.
  const Training_Mode mode = modes[std::size_t(node_count - sizes[0] - sizes.back())];
  if (!mode.Plain()) {
    for (std::size_t k = 0; k < modes.size(); ++k) {
      const bool output = k >= modes.size() - std::size_t(sizes.back());
      if (codes[k] != (output ? mode.Output_Code() : mode.Hidden_Code())) {
        return false;
      }
    }
  } else {
    for (const Training_Mode& node_mode : modes) {
      if (!node_mode.Plain()) return false;
    }
  }
  Flat_Network built;
  built.Lay_Out(sizes);
  built.mode_ = mode;
  std::size_t k = 0;
  for (const Layer_Pair& pair : built.pairs_) {
    for (int d = 0; d < pair.destinations; ++d, ++k) {
      // Without the bias bit the values read from the text are dropped and zeros stored.
      built.biases_.Data()[pair.biases + std::size_t(d)] = mode.bias ? biases[k] : 0.0;
    }
  }
  // Links come pair by pair, within a pair by destination, within a destination by source: row by row.
  for (const Layer_Pair& pair : built.pairs_) {
    for (int d = 0; d < pair.destinations; ++d) {
      double* row = built.weights_.Data() + pair.weights + std::size_t(d) * pair.stride;
      for (int s = 0; s < pair.sources; ++s) {
        int link_id = 0;
        // The link id is read only to get past it; the place of the record in the text decides
        // which weight it is.
        if (!network_file::Read_Weight_Record(in, link_id, row[s])) return false;
      }
    }
  }
  *network = std::move(built);
  return true;
}

// Relies on the network numbering its links pair by pair, then by destination, then by source. For
// layers 2, 3, 1, links 0 to 5 fill the first pair and 6 to 8 the second.
Flat_Network Flat_Network::From_Network(Server_Network& network) {
  std::vector<int> sizes;
  for (int l = 0; l < network.Recup_Nombre_Couche(); ++l) sizes.push_back(network.Recup_NombreNeur_Dans_Couche(l));
  Flat_Network built;
  built.Lay_Out(sizes);
  built.mode_ = network.Mode();
  if (built.mode_.bias) {
    int node = network.First_Non_Input();
    for (const Layer_Pair& pair : built.pairs_) {
      for (int d = 0; d < pair.destinations; ++d) {
        built.biases_.Data()[pair.biases + std::size_t(d)] = network.Node_At(node++)->Recup_Valeur(kBiasValue);
      }
    }
  }
  int m = 0;
  for (const Layer_Pair& pair : built.pairs_) {
    for (int d = 0; d < pair.destinations; ++d) {
      double* row = built.weights_.Data() + pair.weights + std::size_t(d) * pair.stride;
      for (int s = 0; s < pair.sources; ++s) row[s] = network.Link_At(m++)->Recup_Valeur(0);
    }
  }
  return built;
}

// Counts the object itself, the doubles in both buffers and the vectors' capacity rather than
// their size, since capacity is what they occupy.
std::size_t Flat_Network::Bytes() const {
  return sizeof(*this) + (weights_.Size() + biases_.Size()) * sizeof(double) + sizes_.capacity() * sizeof(int) +
         pairs_.capacity() * sizeof(Layer_Pair);
}

Flat_Network::Scratch::Scratch(const Flat_Network& network)
    : a_(network.widest_), b_(network.widest_), e_(network.widest_) {}

bool Flat_Network::Run(const double* inputs, double* outputs, Scratch& scratch) const {
  const Kernel_Set& kernels = Best_Kernels();
  double* x = scratch.a_.Data();
  double* y = scratch.b_.Data();
  double* e = scratch.e_.Data();
  std::copy(inputs, inputs + Inputs(), x);  // the padding after it holds zeros
  for (std::size_t l = 0; l < pairs_.size(); ++l) {
    const Layer_Pair& pair = pairs_[l];
    const int n = pair.destinations;
    kernels.weighted_sums(weights_.Data() + pair.weights, pair.stride, n, x, e);
    if (mode_.bias) {
      const double* b = biases_.Data() + pair.biases;
      // The bias joins after the whole weighted sum, as in training; adding it earlier could
      // change the rounding and so the last bits.
      for (int i = 0; i < n; ++i) e[i] = b[i] + e[i];
    }
    // Softmax replaces the sigmoid on the last pair only, and works on the raw sums, so they are
    // copied to y without the exponential.
    if (mode_.softmax && l + 1 == pairs_.size()) {
      for (int i = 0; i < n; ++i) y[i] = e[i];
      Softmax_In_Place(y, n);
    } else {
      // The kernel takes exp(-sum), not the sum: a sum of 0 gives 1 here and an output of 1 / (1 +
      // 1) = 0.5.
      for (int i = 0; i < n; ++i) e[i] = std::exp(-e[i]);
      kernels.logistic(e, y, n);
    }
    // The next pair reads its sources up to a multiple of four: the padding must be zeros again.
    std::fill(y + n, y + Round_To_Lanes(std::size_t(n)), 0.0);
    // This layer's outputs become the next pair's sources; after the last pair x therefore points
    // at the network's outputs.
    std::swap(x, y);
  }
  bool finite = true;
  for (int i = 0; i < Outputs(); ++i) {
    outputs[i] = x[i];
    // Only a NaN makes the result false, and the outputs are still copied in full.
    if (std::isnan(x[i])) finite = false;
  }
  return finite;
}

int Flat_Network::Run_Many(const double* inputs, int count, double* outputs, int threads,
                           std::vector<int>* nan_runs) const {
  const std::size_t n_in = std::size_t(Inputs());
  const std::size_t n_out = std::size_t(Outputs());
  std::int64_t links = 0;
  for (const Layer_Pair& pair : pairs_) links += std::int64_t{pair.sources} * pair.destinations;
  // One share per 524288 multiplications, rounded down: 10000 links over 200 patterns make
  // 2000000, which gives 3 shares.
  const std::int64_t shares = std::max<std::int64_t>(1, links * count / kMinLinksPerThread);
  // The inner maximum keeps the upper bound at 1 or more, so zero patterns or a thread count below
  // 1 still give one share, run by the caller.
  const int used = int(std::clamp<std::int64_t>(shares, 1, std::max(1, std::min(threads, count))));
  // Each share records its NaN runs in its own list, so the threads need no lock.
  std::vector<std::vector<int>> nans(static_cast<std::size_t>(used));
  auto run_share = [&](int share) {
    Scratch scratch(*this);
    // Neighbouring shares meet without gap or overlap: 10 patterns in 3 shares give 0 to 2, 3 to 5
    // and 6 to 9. The product is formed in 64 bits so that it cannot overflow.
    const int first = int(std::int64_t{count} * share / used);
    const int last = int(std::int64_t{count} * (share + 1) / used);
    for (int k = first; k < last; ++k) {
      if (!Run(inputs + std::size_t(k) * n_in, outputs + std::size_t(k) * n_out, scratch)) {
        nans[std::size_t(share)].push_back(k);
      }
    }
  };
  std::vector<std::thread> helpers;
  for (int share = 1; share < used; ++share) helpers.emplace_back(run_share, share);
  run_share(0);
  // The helpers use this call's locals by reference, so they must all end before the lists are
  // read or the function returns.
  for (std::thread& helper : helpers) helper.join();
  int total = 0;
  for (const std::vector<int>& share : nans) {
    total += int(share.size());
    // Shares cover ascending ranges, so joining them in order lists the NaN runs in ascending
    // order. They are appended to what the caller's vector already holds.
    if (nan_runs != nullptr) nan_runs->insert(nan_runs->end(), share.begin(), share.end());
  }
  return total;
}
