/*
 * Loads a network's weights into padded row-major matrices and runs inputs through them. From_Text
 * checks the header counts before it allocates, discards the node values and stores the link
 * weights by their order alone; From_Network fills the same layout from live objects. Run carries
 * one input through the layer pairs by swapping two scratch buffers, and Run_Many divides a batch
 * among threads that share the read-only weights but each have their own scratch.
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
// `errors` error terms.
bool Read_Node_Record(std::istream& in, int values, int errors) {
  int id = 0;
  if (!network_file::Read_Int(in, id, "the node id")) return false;
  // The two sets follow each other in the record, values first and then error terms, each led by
  // its own count. The numbers are parsed only to move past them, since a forward run recomputes
  // every node output.
  for (int needed : {values, errors}) {
    int count = 0;
    if (!network_file::Read_Int(in, count, "a count") || count < 0) return false;
    for (int i = 0; i < count; ++i) {
      double value = 0.0;
      if (!network_file::Read_Double(in, value, "a value")) return false;
    }
    // A set larger than needed is accepted; its extra numbers have already been read, so the
    // stream stands at the next item.
    if (count < needed) return false;
  }
  return !in.fail();
}

}  // namespace

void Flat_Network::Lay_Out(const std::vector<int>& sizes) {
  sizes_ = sizes;
  pairs_.clear();
  std::size_t total = 0;
  std::size_t widest = 0;
  for (std::size_t l = 0; l < sizes.size(); ++l) widest = std::max(widest, Round_To_Lanes(std::size_t(sizes[l])));
  for (std::size_t l = 0; l + 1 < sizes.size(); ++l) {
    Layer_Pair pair;
    pair.sources = sizes[l];
    pair.destinations = sizes[l + 1];
    pair.stride = Round_To_Lanes(std::size_t(pair.sources));
    pair.weights = total;
    // Rounding each matrix up keeps the next pair's offset on an alignment boundary. With 5
    // sources and 3 destinations the stride is 8, so the matrix itself takes 24 doubles before
    // this rounding.
    total += Aligned_Buffer::Round_Up(pair.stride * std::size_t(pair.destinations));
    pairs_.push_back(pair);
  }
  widest_ = Aligned_Buffer::Round_Up(widest);
  weights_ = Aligned_Buffer(total);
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
    // The list grows as sizes are read, so a huge layer count fails when the text runs out instead
    // of reserving memory first.
    sizes.push_back(size);
  }
  for (int i = 0; i < layer_count; ++i) {
    if (sizes[i] < 1) return false;
    nodes += sizes[i];
    // The product is formed in 64 bits, and the limit is tested at every layer, so neither total
    // can overflow before it is refused.
    if (i > 0) links += std::int64_t{sizes[i - 1]} * sizes[i];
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
  // Tested before Lay_Out, so a short text that announces huge counts is refused without
  // allocating its matrices.
  if (kMinNodeRecordBytes * node_count + kMinLinkRecordBytes * link_count - 1 > left) return false;
  if (node_count != nodes || link_count != links) return false;
  for (int i = 0; i < node_count; ++i) {
    if (!Read_Node_Record(in, i < sizes[0] ? kInputValues : kComputingValues, kErrorTerms)) return false;
  }
  // Filled locally and moved out only after the last link is read, so a failure part way leaves
  // the caller's network as it was.
  Flat_Network built;
  built.Lay_Out(sizes);
  // Links come pair by pair, within a pair by destination, within a destination by source: row by row.
  for (const Layer_Pair& pair : built.pairs_) {
    for (int d = 0; d < pair.destinations; ++d) {
      double* row = built.weights_.Data() + pair.weights + std::size_t(d) * pair.stride;
      for (int s = 0; s < pair.sources; ++s) {
        // The id is read to advance the stream and then dropped; position alone decides where the
        // weight goes.
        int link_id = 0;
        if (!network_file::Read_Weight_Record(in, link_id, row[s])) return false;
      }
    }
  }
  *network = std::move(built);
  return true;
}

Flat_Network Flat_Network::From_Network(Server_Network& network) {
  std::vector<int> sizes;
  for (int l = 0; l < network.Recup_Nombre_Couche(); ++l) sizes.push_back(network.Recup_NombreNeur_Dans_Couche(l));
  Flat_Network built;
  built.Lay_Out(sizes);
  int m = 0;
  for (const Layer_Pair& pair : built.pairs_) {
    for (int d = 0; d < pair.destinations; ++d) {
      double* row = built.weights_.Data() + pair.weights + std::size_t(d) * pair.stride;
      // m runs on across rows and pairs without padding, while row starts are a stride apart. In a
      // first pair with 3 sources, d = 1 and s = 2 is link 5 but matrix element 1 * 4 + 2 = 6.
      for (int s = 0; s < pair.sources; ++s) row[s] = network.Link_At(m++)->Recup_Valeur(0);
    }
  }
  return built;
}

std::size_t Flat_Network::Bytes() const {
  return sizeof(*this) + weights_.Size() * sizeof(double) + sizes_.capacity() * sizeof(int) +
         pairs_.capacity() * sizeof(Layer_Pair);
}

// Each buffer fits the widest layer, because after the swaps in Run any layer may land in either
// value buffer.
Flat_Network::Scratch::Scratch(const Flat_Network& network)
    : a_(network.widest_), b_(network.widest_), e_(network.widest_) {}

bool Flat_Network::Run(const double* inputs, double* outputs, Scratch& scratch) const {
  const Kernel_Set& kernels = Best_Kernels();
  double* x = scratch.a_.Data();
  double* y = scratch.b_.Data();
  double* e = scratch.e_.Data();
  std::copy(inputs, inputs + Inputs(), x);  // the padding after it holds zeros
  for (const Layer_Pair& pair : pairs_) {
    const int n = pair.destinations;
    kernels.weighted_sums(weights_.Data() + pair.weights, pair.stride, n, x, e);
    // Works in place: e holds the weighted sums before this loop and the exponentials that
    // logistic reads after it.
    for (int i = 0; i < n; ++i) e[i] = std::exp(-e[i]);
    kernels.logistic(e, y, n);
    // The next pair reads its sources up to a multiple of four: the padding must be zeros again.
    std::fill(y + n, y + Round_To_Lanes(std::size_t(n)), 0.0);
    // Only the local pointers change places. This layer's outputs become the next pair's sources,
    // and after the last pair x points at the network's outputs.
    std::swap(x, y);
  }
  bool finite = true;
  for (int i = 0; i < Outputs(); ++i) {
    // Every output is copied even when one is NaN; the return value alone tells the caller to
    // discard them.
    outputs[i] = x[i];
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
  const std::int64_t shares = std::max<std::int64_t>(1, links * count / kMinLinksPerThread);
  // With 10000 links and 200 runs, 2000000 / 524288 gives 3 shares, cut to 2 if threads is 2. A
  // count of zero still gives one share, whose range is empty.
  const int used = int(std::clamp<std::int64_t>(shares, 1, std::max(1, std::min(threads, count))));
  // One list per share lets the threads record NaN runs without a lock.
  std::vector<std::vector<int>> nans(static_cast<std::size_t>(used));
  auto run_share = [&](int share) {
    Scratch scratch(*this);
    // Neighbouring shares meet exactly: 10 runs over 3 shares give 0 to 3, 3 to 6 and 6 to 10,
    // each end excluded.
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
  // The calling thread takes share 0 itself. The helpers use this function's locals by reference,
  // so they must be joined before it returns.
  run_share(0);
  for (std::thread& helper : helpers) helper.join();
  int total = 0;
  for (const std::vector<int>& share : nans) {
    total += int(share.size());
    // Shares cover rising ranges, so joining their lists in share order keeps the indices
    // ascending. They are added after whatever the caller's vector already holds.
    if (nan_runs != nullptr) nan_runs->insert(nan_runs->end(), share.begin(), share.end());
  }
  return total;
}
