// Fast_Trainer: trains a built Server_Network on flat arrays instead of its node and link objects, with the
// same numbers as the object path (Train_Pass in backprop/training_pass.h), bit for bit.
//
// The constructor copies every weight, node output and error term of the network into one 64-byte-aligned
// block: per pair of adjacent layers a weight matrix, row-major [destination][source] (the link order of the
// network, m = d * lower layer size + s), each row padded with zeros to a multiple of four sources. Under the
// vector kernels the first pair's matrix is kept by source instead, [source][destination] with each column
// padded to a multiple of four destinations, when it is at most 256 KiB: its update then works on four
// destinations of one source at a time, and the next pattern's sums add one source at a time into four
// destinations' sums, without transposing blocks of products. Learning rate and momentum are read per
// computing node (its values 1 and 2), as the object path reads them.
// Train_Pass then follows the object path's arithmetic and order: forward in ascending node order, every
// weighted sum from 0.0 in source order as sum = (x * w) + sum, the sigmoid 1.0 / (1.0 + exp(-sum));
// backward from the output layer down, output delta ((1 - o) * o) * (t - o), hidden delta s * ((1 - o) * o)
// where s adds error0 * weight over the layer above in destination order from 0.0, over the weights that
// layer has already updated; step = x * (rate * delta), weight = ((momentum * previous step) + step) +
// weight, previous step = step. The vector kernels (backprop/trainer_kernels.h: AVX2, chosen at run time when
// the processor has it) keep every node's own order of additions, so they give the same bits as the portable
// kernels. No fused multiply-add is used anywhere.
//
// Previous steps are not kept per link. The step of link (d, s) is x[s] * c[d], with c[d] = rate * delta of
// destination d, so the trainer keeps the last update's inputs x and factors c per layer pair and forms the
// previous step again as the same product of the same two doubles, which gives the same bits; each pattern
// then reads and writes only the weights. The network's own previous steps (before the trainer's first
// pattern) need not be such products: the first pattern a trainer trains runs on the network's objects,
// whose state the trainer then takes. Write_Back writes every link's previous step as that product.
//
// Modes (backprop/training_mode.h): a network whose computing nodes hold a mode is trained with it, the bias
// of each computing node kept beside its layer's values (added after the weighted sums, updated after the
// step factors, before the layer's previous factors are replaced: its previous step is that factor), the
// softmax taken on the output layer's sums, and the output delta t - o under the cross-entropy error; each
// as the object path's nodes compute it. A network whose nodes hold codes that do not agree (hidden nodes
// the output layer's bias bit, output nodes the output layer's code) is trained on the object path.
//
// Pattern order: a pass over flat patterns may present them in a given order (a permutation of the rows, for
// a shuffle), the object path's pass being given the same order.
//
// Non-finite values: where NaNs meet, which one an operation returns (and so the sign a file shows) depends
// on the operand order the compiler chose for the object path. The trainer therefore takes a snapshot of its
// state at the start of every pass and checks the state at its end; if anything became infinite or NaN, it
// puts the snapshot back into the network and lets the object path train that pass and every later one (a
// network whose weights are not finite never becomes finite again). A network that starts with non-finite
// state, is itself linked as a node, or is not laid out as its build lays it out is trained on the object
// path from the start. Either way the results are those of the object path.
//
// Ownership: the trainer refers to the network it is given (which must outlive it), owns the network it builds
// itself, and owns its arrays. Between the
// constructor and Write_Back the trainer's arrays hold the current state and the network's objects are
// stale: call Write_Back before the network is saved, run or read, and do not change the network through
// its own operations while the trainer is in use. The patterns stay owned by the caller.
//
// Thread rules: one thread uses a trainer and its network; trainers of different networks share nothing and
// may run on different threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backprop/aligned_buffer.h"
#include "backprop/cogniflux_network.h"
#include "backprop/flat_network.h"
#include "backprop/flat_patterns.h"
#include "backprop/training_mode.h"
#include "backprop/training_pass.h"

class Configuration;
struct Kernel_Set;

class Fast_Trainer {
 public:
  // Which kernels train: the best the processor runs (AVX2 when present), or the portable ones. Both give
  // the same bits; the choice exists so that tests can run both on one machine.
  enum class Kernels { best, portable };

  // The network must be built or successfully loaded (Load_Ok()).
  explicit Fast_Trainer(Server_Network& network);
  Fast_Trainer(Server_Network& network, Kernels kernels);
  // A fresh network of these layer sizes held in the arrays alone, with no object network: the state that
  // Server_Network(learning_rate, momentum_term, sizes) has when built, its weights drawn from the shared
  // generator (core/random.h) exactly as that construction draws them, Random(-1, 1) per link in link order.
  // REQUIRES: the caller holds Random_Mutex() and has seeded the generator as it would for the build; the
  // sizes are valid for Server_Network (at least 2 layers, each of at least 1 node, counts within 32 bits).
  // Should training go to the object path, the trainer then builds its own Server_Network (taking
  // Random_Mutex() itself, its draws being replaced by the trainer's state) and trains that one.
  Fast_Trainer(double learning_rate, double momentum_term, const std::vector<int>& layer_sizes,
               Kernels kernels = Kernels::best);
  // The same with a mode: the network that Server_Network(...) followed by Set_Training_Mode(mode) holds
  // (the same draws; every bias 0.0).
  Fast_Trainer(double learning_rate, double momentum_term, const std::vector<int>& layer_sizes,
               const Training_Mode& mode, Kernels kernels = Kernels::best);
  ~Fast_Trainer();
  Fast_Trainer(const Fast_Trainer&) = delete;
  Fast_Trainer& operator=(const Fast_Trainer&) = delete;

  // One pass over the patterns in table order, as the object path's Train_Pass: per pattern the inputs,
  // the forward run, the targets, the backward step; a pattern counts as learned when every output of its
  // forward run is strictly within the tolerance of its target. Returns the learned count.
  int Train_Pass(Configuration* const* patterns, int count, double tolerance);

  // Train_Pass with the pass's figures and a stop, as the object path's Train_Pass_Figures: the same
  // counts and the same squared error sum, bit for bit. `stop` (may be null) is read before each pattern;
  // once it reads true the pass ends there, the trainer's state being that of the patterns trained, and
  // the trainer stays usable (a later pass starts again from the table's first pattern).
  Pass_Figures Train_Pass_Figures(Configuration* const* patterns, int count, double tolerance,
                                  const std::atomic<bool>* stop);
  // Train_Pass_Figures on flat patterns (backprop/flat_patterns.h), read where they lie: the same pass,
  // figures, stop and state, bit for bit, as on a table of Configurations that hold the same values.
  // `order` (may be null: row order) gives the rows in the order presented: patterns.count indices, each row
  // once.
  Pass_Figures Train_Pass_Figures(const Flat_Patterns& patterns, double tolerance, const std::atomic<bool>* stop,
                                  const int* order = nullptr);

  // The network as it is now, reduced to its forward run (backprop/flat_network.h): the same outputs, bit
  // for bit, as the objects would give after Write_Back. Changes nothing.
  Flat_Network Forward_Network();

  // Writes every input value, node output, error term, weight and previous step back into the network's
  // nodes and links, so that the network saves exactly what the object path would have left. The trainer
  // stays usable afterwards.
  void Write_Back();

  // Appends to *text the network's file text as its Enregistrement would write it after Write_Back, but with
  // the ids a fresh process gives (the network 0, its nodes 1 to N in node order, its links 0 to M-1 in link
  // order; server/work/network_ids.h), written straight from the trainer's arrays. Returns false, with *text
  // untouched, when training is on the object path or a node's value or error set is not of the size its
  // build gives it (input nodes 1 and 1, computing nodes 3 and 1): the caller then writes the objects.
  bool Network_Text(std::string* text) const;

  // The network trained: the one given, or for a trainer made from layer sizes the one it built when training
  // went to the object path (null before that). Its objects are stale until Write_Back.
  Server_Network* Network() const { return network_; }

  // True once training has gone to the object path (see Non-finite values above).
  bool On_Object_Path() const { return on_object_path_; }

  // `gate` (empty: none) is asked before a trainer made from layer sizes builds its object network to go to
  // the object path in a pass (a trainer given a network has its objects already and never asks): true lets
  // it build them. False keeps the trainer off the object path: its state is put back as it was at the start
  // of the pass, the pass ends as one stopped before its first pattern (no pattern trained, no figures), and
  // Object_Path_Refused() is true until a later pass is trained. The gate runs on the training thread and may
  // block (to wait for the memory the objects take).
  void Set_Object_Path_Gate(std::function<bool()> gate) { object_path_gate_ = std::move(gate); }
  bool Object_Path_Refused() const { return object_path_refused_; }
  // True when the AVX2 kernels train.
  bool Uses_Vector_Kernels() const;

 private:
  // The arrays of one pair of adjacent layers, as offsets into state_ (and the node layer above it).
  struct Layer_Pair {
    int sources = 0;                    // size of the lower layer
    int destinations = 0;               // size of the upper layer
    std::size_t stride = 0;             // sources rounded up to four
    std::size_t padded_destinations = 0;  // destinations rounded up to four
    // Where link (d, s) lies in the weights (and the stored steps): d * row_step + s * column_step. By
    // destination (row-major, rows of `stride`), or for the first pair under the vector kernels by source
    // (column-major, columns of `padded_destinations`).
    bool by_source = false;
    std::size_t row_step = 0;
    std::size_t column_step = 0;
    std::size_t weights = 0;            // destinations x stride, or sources x padded_destinations
    std::size_t previous_inputs = 0;    // stride: the source values of the last update
    std::size_t previous_factors = 0;   // destinations: rate * delta of the last update
    std::size_t stored_steps = 0;       // destinations x stride, in stored_steps_: the network's own steps
    int first_link = 0;                 // index of the pair's first link in the network
    int first_destination = 0;          // index of the upper layer's first node in the network
  };
  // One pattern as the pass reads it: its inputs (in_size of them) and its targets.
  struct Row {
    const double* in = nullptr;
    int in_size = 0;
    const double* out = nullptr;
  };
  // The patterns of a pass, from a table of Configurations or from flat patterns (exactly one is set).
  struct Rows {
    Configuration* const* table = nullptr;
    const Flat_Patterns* flat = nullptr;
    int count = 0;
    const int* order = nullptr;  // flat patterns only
    Row At(int p) const;
    // The object path's pass over the first `count` patterns.
    Pass_Figures Object_Pass(Server_Network& network, int count, double tolerance,
                             const std::atomic<bool>* stop) const;
  };
  static const Kernel_Set* Choose_Kernels(Kernels choice);
  Pass_Figures Train_Rows(const Rows& rows, double tolerance, const std::atomic<bool>* stop);

  // Takes the layer sizes of the network; false when it is not laid out as its build lays it out.
  bool Take_Layout();
  // Lays out and allocates the arrays for layer_sizes_ (zeroed; stored_steps_ only with_stored_steps).
  void Lay_Out(bool with_stored_steps);
  // Builds the object network of a trainer made from layer sizes, for the object path.
  void Build_Object_Network();
  // Copies the network's values, errors, weights, rates and momenta (and, with_steps, its previous steps)
  // into the arrays; false when a node or link is not where the layout says.
  bool Copy_In(bool with_steps);
  // Takes the factors and inputs of the update the network's objects have just made.
  void Take_Step_Factors();
  bool State_Is_Finite() const;
  // The previous bias step of node i of layer l (from 1).
  double Bias_Step(int l, int i) const;
  void Copy_Out();
  void Release_Arrays();
  // One pattern, its figures added to `figures`. With inputs_ready, the previous pattern has already taken
  // its inputs and first-layer sums; with a next pattern, this one prepares them for it.
  void Train_Pattern(const Row& pattern, bool inputs_ready, const Row* next, double tolerance, Pass_Figures& figures);
  // Input i of the pattern into inputs[i], for the pattern's inputs that reach input nodes.
  void Take_Inputs(const Row& pattern, double* inputs) const;
  // The next pattern's input node values into next_inputs_: its inputs over the current ones (`inputs`).
  void Take_Next_Inputs(const Row& next, const double* inputs);

  Server_Network* network_;  // null for a trainer made from layer sizes until it needs objects
  std::unique_ptr<Server_Network> owned_network_;
  const Kernel_Set* kernels_;
  double learning_rate_ = 0.0;  // of a trainer made from layer sizes
  double momentum_term_ = 0.0;
  Training_Mode mode_;
  bool on_object_path_ = false;
  std::function<bool()> object_path_gate_;
  bool object_path_refused_ = false;
  bool steps_stored_ = true;         // the previous steps are still the network's own (stored_steps_)
  bool built_sets_ = false;          // every node's sets have the sizes its build gives them

  std::vector<int> layer_sizes_;
  std::vector<Layer_Pair> pairs_;
  std::vector<std::size_t> values_;  // per layer: offset of its node outputs (inputs for layer 0)
  std::vector<std::size_t> errors_;  // per layer from 1: offset of its error terms
  std::vector<std::size_t> biases_;  // per layer from 1: offset of its nodes' biases (0.0 without the bias bit)
  std::vector<std::vector<double>> stored_bias_steps_;  // per layer from 1: the network's own previous bias steps
  Aligned_Buffer state_;             // everything a pass changes
  Aligned_Buffer snapshot_;          // state_ at the start of the current pass
  Aligned_Buffer stored_steps_;      // the network's previous steps when the trainer was made
  std::vector<Aligned_Buffer> rates_;      // per layer from 1: learning rate of each node
  std::vector<Aligned_Buffer> momenta_;    // per layer from 1: momentum of each node
  std::vector<double> input_errors_;       // error 0 of each input node, which training never changes
  Aligned_Buffer sums_;              // scratch: weighted sums, the hidden error sums, the next pattern's sums
  Aligned_Buffer factors_;           // scratch: rate * delta of the rows being updated
  Aligned_Buffer next_inputs_;       // the next pattern's inputs
};
