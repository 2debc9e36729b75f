#include "backprop/fast_trainer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "backprop/network_text.h"
#include "backprop/trainer_kernels.h"
#include "backprop/training_pass.h"
#include "core/configuration.h"
#include "core/lien_sur_un_reseau.h"
#include "core/neurone_sur_un_reseau.h"
#include "core/random.h"

namespace {

// The first pair's weights are kept by source only up to this size. Walking them by source reads each
// destination block's weights one source apart; that is quicker while they stay in the core's own cache,
// and slower than reading rows in order once they must come from further away (784-128-10: 12% slower).
constexpr std::size_t kBySourceMaxBytes = 256 * 1024;

bool Is_Finite(const double* values, std::size_t count) {
  bool finite = true;
  for (std::size_t i = 0; i < count; ++i) finite &= std::isfinite(values[i]);
  return finite;
}

}  // namespace

const Kernel_Set* Fast_Trainer::Choose_Kernels(Kernels choice) {
  return choice == Kernels::best ? &Best_Kernels() : &Portable_Kernels();
}

Fast_Trainer::Fast_Trainer(Server_Network& network) : Fast_Trainer(network, Kernels::best) {}

Fast_Trainer::Fast_Trainer(Server_Network& network, Kernels kernels)
    : network_(&network), kernels_(Choose_Kernels(kernels)) {
  on_object_path_ = !Take_Layout();
  if (!on_object_path_) {
    Lay_Out(true);
    on_object_path_ = !Copy_In(true) || !State_Is_Finite() || !Is_Finite(stored_steps_.Data(), stored_steps_.Size());
  }
  if (on_object_path_) Release_Arrays();
}

Fast_Trainer::Fast_Trainer(double learning_rate, double momentum_term, const std::vector<int>& layer_sizes,
                           Kernels kernels)
    : Fast_Trainer(learning_rate, momentum_term, layer_sizes, Training_Mode{}, kernels) {}

Fast_Trainer::Fast_Trainer(double learning_rate, double momentum_term, const std::vector<int>& layer_sizes,
                           const Training_Mode& mode, Kernels kernels)
    : network_(nullptr), kernels_(Choose_Kernels(kernels)), learning_rate_(learning_rate),
      momentum_term_(momentum_term), mode_(mode) {
  layer_sizes_ = layer_sizes;
  Lay_Out(false);
  double* state = state_.Data();
  const int layers = static_cast<int>(layer_sizes_.size());
  input_errors_.assign(static_cast<std::size_t>(layer_sizes_[0]), 0.0);
  built_sets_ = true;
  rates_.clear();
  momenta_.clear();
  rates_.emplace_back();
  momenta_.emplace_back();
  for (int l = 1; l < layers; ++l) {
    rates_.emplace_back(Round_To_Lanes(layer_sizes_[l]));
    momenta_.emplace_back(Round_To_Lanes(layer_sizes_[l]));
    for (int i = 0; i < layer_sizes_[l]; ++i) {
      rates_[l].Data()[i] = learning_rate;
      momenta_[l].Data()[i] = momentum_term;
    }
  }
  // The build draws one weight per link as it makes the links, in link order; node values, error terms and
  // previous steps start at zero. The previous steps of zero are the product of the zeroed last inputs and
  // factors, so the trainer trains from its first pattern on.
  for (const Layer_Pair& pair : pairs_) {
    for (int d = 0; d < pair.destinations; ++d) {
      for (int s = 0; s < pair.sources; ++s) {
        state[pair.weights + d * pair.row_step + s * pair.column_step] = Random(-1.0, 1.0);
      }
    }
  }
  steps_stored_ = false;
  if (!State_Is_Finite()) {
    // A rate or momentum that is not finite: the object path trains from the start, on objects that hold
    // this state (the caller holds the generator's lock, so the build draws without taking it again).
    owned_network_ = std::make_unique<Server_Network>(learning_rate_, momentum_term_, layers, layer_sizes_.data());
    network_ = owned_network_.get();
    network_->Set_Training_Mode(mode_);
    Copy_Out();
    on_object_path_ = true;
    Release_Arrays();
  }
}

void Fast_Trainer::Build_Object_Network() {
  if (network_ != nullptr) return;
  std::lock_guard<std::mutex> lock(Random_Mutex());
  owned_network_ = std::make_unique<Server_Network>(learning_rate_, momentum_term_,
                                                    static_cast<int>(layer_sizes_.size()), layer_sizes_.data());
  network_ = owned_network_.get();
  network_->Set_Training_Mode(mode_);
}

Fast_Trainer::~Fast_Trainer() = default;

bool Fast_Trainer::Uses_Vector_Kernels() const { return kernels_->vector; }

void Fast_Trainer::Release_Arrays() {
  state_ = Aligned_Buffer();
  snapshot_ = Aligned_Buffer();
  stored_steps_ = Aligned_Buffer();
  rates_.clear();
  momenta_.clear();
  stored_bias_steps_.clear();
}

bool Fast_Trainer::Take_Layout() {
  Server_Network& net = *network_;
  if (net.In_Links().Count() != 0 || net.Out_Links().Count() != 0) return false;
  const int layers = net.Recup_Nombre_Couche();
  if (layers < 2) return false;
  layer_sizes_.resize(layers);
  long long nodes = 0;
  long long links = 0;
  for (int l = 0; l < layers; ++l) {
    layer_sizes_[l] = net.Recup_NombreNeur_Dans_Couche(l);
    if (layer_sizes_[l] < 1) return false;
    nodes += layer_sizes_[l];
    if (l > 0) links += static_cast<long long>(layer_sizes_[l - 1]) * layer_sizes_[l];
  }
  if (nodes != net.Node_Count() || links != net.Link_Count() || net.First_Non_Input() != layer_sizes_[0] ||
      net.First_Output() != net.Node_Count() - layer_sizes_[layers - 1]) {
    return false;
  }
  return true;
}

void Fast_Trainer::Lay_Out(bool with_stored_steps) {
  const int layers = static_cast<int>(layer_sizes_.size());
  // The state block: node values and error terms per layer, then per pair its weights, the inputs of its
  // last update and the step factors of its last update.
  std::size_t size = 0;
  auto take = [&size](std::size_t count) {
    std::size_t offset = size;
    size += Aligned_Buffer::Round_Up(count);
    return offset;
  };
  values_.resize(layers);
  errors_.assign(layers, 0);
  biases_.assign(layers, 0);
  std::size_t widest = 0;
  for (int l = 0; l < layers; ++l) {
    const std::size_t padded = Round_To_Lanes(layer_sizes_[l]);
    widest = std::max(widest, padded);
    values_[l] = take(padded);
    if (l > 0) errors_[l] = take(padded);
    if (l > 0) biases_[l] = take(padded);
  }
  pairs_.resize(layers - 1);
  std::size_t steps = 0;
  int first_link = 0;
  int first_destination = layer_sizes_[0];
  for (int l = 0; l + 1 < layers; ++l) {
    Layer_Pair& pair = pairs_[l];
    pair.sources = layer_sizes_[l];
    pair.destinations = layer_sizes_[l + 1];
    pair.stride = Round_To_Lanes(pair.sources);
    pair.padded_destinations = Round_To_Lanes(pair.destinations);
    pair.by_source = l == 0 && kernels_->first_update != nullptr &&
                     pair.sources * pair.padded_destinations * sizeof(double) <= kBySourceMaxBytes;
    pair.row_step = pair.by_source ? 1 : pair.stride;
    pair.column_step = pair.by_source ? pair.padded_destinations : 1;
    const std::size_t matrix = pair.by_source ? pair.sources * pair.padded_destinations
                                              : pair.stride * pair.destinations;
    pair.weights = take(matrix);
    pair.previous_inputs = take(pair.stride);
    pair.previous_factors = take(pair.padded_destinations);
    pair.stored_steps = steps;
    steps += matrix;
    pair.first_link = first_link;
    pair.first_destination = first_destination;
    first_link += pair.sources * pair.destinations;
    first_destination += pair.destinations;
  }
  state_ = Aligned_Buffer(size);
  snapshot_ = Aligned_Buffer(size);
  stored_steps_ = with_stored_steps ? Aligned_Buffer(steps) : Aligned_Buffer();
  stored_bias_steps_.assign(static_cast<std::size_t>(layers), {});
  sums_ = Aligned_Buffer(Aligned_Buffer::Round_Up(widest));
  factors_ = Aligned_Buffer(Aligned_Buffer::Round_Up(widest));
  next_inputs_ = Aligned_Buffer(Aligned_Buffer::Round_Up(Round_To_Lanes(layer_sizes_[0])));
}

bool Fast_Trainer::Copy_In(bool with_steps) {
  Server_Network& net = *network_;
  double* state = state_.Data();
  const int layers = static_cast<int>(layer_sizes_.size());

  // Node values and error terms; rate and momentum of every computing node.
  rates_.clear();
  momenta_.clear();
  input_errors_.assign(static_cast<std::size_t>(layer_sizes_[0]), 0.0);
  built_sets_ = true;
  rates_.emplace_back();
  momenta_.emplace_back();
  mode_ = net.Mode();
  const int mode_values = mode_.Plain() ? 3 : kModeValues;
  int node = 0;
  for (int l = 0; l < layers; ++l) {
    if (l > 0) {
      rates_.emplace_back(Round_To_Lanes(layer_sizes_[l]));
      momenta_.emplace_back(Round_To_Lanes(layer_sizes_[l]));
      if (with_steps) stored_bias_steps_[l].assign(static_cast<std::size_t>(layer_sizes_[l]), 0.0);
    }
    for (int i = 0; i < layer_sizes_[l]; ++i, ++node) {
      Neurone_Sur_Un_Reseau* n = net.Node_At(node);
      if (n == nullptr) return false;
      if (l == 0) {
        if (n->Value_Set_Size() < 1) return false;
        built_sets_ = built_sets_ && n->Value_Set_Size() == 1 && n->Error_Set_Size() == 1;
        if (n->Error_Set_Size() >= 1) input_errors_[i] = n->Get_Error(0);
      } else {
        built_sets_ = built_sets_ && n->Value_Set_Size() == mode_values && n->Error_Set_Size() == 1;
        if (n->Value_Set_Size() < 3 || n->Error_Set_Size() < 1) return false;
        if (!mode_.Plain()) {
          const double code = l + 1 == layers ? mode_.Output_Code() : mode_.Hidden_Code();
          if (n->Value_Set_Size() < kModeValues || n->Recup_Valeur(kModeValue) != code) return false;
          state[biases_[l] + i] = mode_.bias ? n->Recup_Valeur(kBiasValue) : 0.0;
          if (with_steps) stored_bias_steps_[l][i] = n->Recup_Valeur(kBiasStepValue);
        } else if (Node_Mode(*n) != mode_) {
          return false;
        }
        if (n->In_Links().Count() != layer_sizes_[l - 1]) return false;
        state[errors_[l] + i] = n->Get_Error(0);
        rates_[l].Data()[i] = n->Recup_Valeur(1);
        momenta_[l].Data()[i] = n->Recup_Valeur(2);
      }
      if (l + 1 < layers && n->Out_Links().Count() != layer_sizes_[l + 1]) return false;
      state[values_[l] + i] = n->Recup_Valeur(0);
    }
  }

  // Weights (and previous steps), checking that every link joins the nodes its place says.
  for (int l = 0; l + 1 < layers; ++l) {
    const Layer_Pair& pair = pairs_[l];
    const int first_source = pair.first_destination - pair.sources;
    for (int d = 0; d < pair.destinations; ++d) {
      for (int s = 0; s < pair.sources; ++s) {
        Lien_Sur_Un_Reseau* link = net.Link_At(pair.first_link + d * pair.sources + s);
        if (link == nullptr || link->Get_Set_Size() < 2 || link->In_Node() != net.Node_At(first_source + s) ||
            link->Out_Node() != net.Node_At(pair.first_destination + d)) {
          return false;
        }
        const std::size_t at = d * pair.row_step + s * pair.column_step;
        state[pair.weights + at] = link->Recup_Valeur(0);
        if (with_steps) stored_steps_.Data()[pair.stored_steps + at] = link->Recup_Valeur(1);
      }
    }
  }
  steps_stored_ = with_steps;
  return true;
}

void Fast_Trainer::Take_Step_Factors() {
  double* state = state_.Data();
  for (std::size_t l = 0; l < pairs_.size(); ++l) {
    const Layer_Pair& pair = pairs_[l];
    std::memcpy(state + pair.previous_inputs, state + values_[l], pair.stride * sizeof(double));
    const double* e = state + errors_[l + 1];
    const double* rate = rates_[l + 1].Data();
    double* c = state + pair.previous_factors;
    for (int d = 0; d < pair.destinations; ++d) c[d] = rate[d] * e[d];
  }
}

bool Fast_Trainer::State_Is_Finite() const {
  if (!Is_Finite(state_.Data(), state_.Size())) return false;
  for (std::size_t l = 1; l < rates_.size(); ++l) {
    if (!Is_Finite(rates_[l].Data(), rates_[l].Size()) || !Is_Finite(momenta_[l].Data(), momenta_[l].Size())) {
      return false;
    }
  }
  return true;
}

void Fast_Trainer::Copy_Out() {
  Server_Network& net = *network_;
  const double* state = state_.Data();
  const int layers = static_cast<int>(layer_sizes_.size());
  int node = 0;
  for (int l = 0; l < layers; ++l) {
    for (int i = 0; i < layer_sizes_[l]; ++i, ++node) {
      Neurone_Sur_Un_Reseau* n = net.Node_At(node);
      n->MAJ_Valeur(state[values_[l] + i], 0);
      if (l > 0) n->MAJ_Valeur_Sortie(state[errors_[l] + i], 0);
      if (l > 0 && mode_.bias) {
        n->MAJ_Valeur(state[biases_[l] + i], kBiasValue);
        n->MAJ_Valeur(Bias_Step(l, i), kBiasStepValue);
      }
    }
  }
  for (const Layer_Pair& pair : pairs_) {
    const double* x_prev = state + pair.previous_inputs;
    const double* c_prev = state + pair.previous_factors;
    for (int d = 0; d < pair.destinations; ++d) {
      for (int s = 0; s < pair.sources; ++s) {
        Lien_Sur_Un_Reseau* link = net.Link_At(pair.first_link + d * pair.sources + s);
        const std::size_t at = d * pair.row_step + s * pair.column_step;
        link->MAJ_Valeur(state[pair.weights + at], 0);
        // The previous step: as the update computed it, x * (rate * error) of the last pattern.
        const double step = steps_stored_ ? stored_steps_.Data()[pair.stored_steps + at] : x_prev[s] * c_prev[d];
        link->MAJ_Valeur(step, 1);
      }
    }
  }
}

bool Fast_Trainer::Network_Text(std::string* text) const {
  if (on_object_path_ || !built_sets_) return false;
  const double* state = state_.Data();
  const int layers = static_cast<int>(layer_sizes_.size());
  long long nodes = 0;
  long long links = 0;
  for (int l = 0; l < layers; ++l) nodes += layer_sizes_[l];
  for (const Layer_Pair& pair : pairs_) links += static_cast<long long>(pair.sources) * pair.destinations;
  // About 48 bytes a link record and 100 a node record; reserving spares the string its regrowth copies.
  text->reserve(text->size() + static_cast<std::size_t>(links) * 48 + static_cast<std::size_t>(nodes) * 100 + 64);
  Network_Text_Writer writer(text);
  writer.Header(0, layer_sizes_, nodes, links);
  long long id = 1;
  for (int l = 0; l < layers; ++l) {
    for (int i = 0; i < layer_sizes_[l]; ++i, ++id) {
      if (l == 0) {
        writer.Node(id, state + values_[0] + i, 1, &input_errors_[static_cast<std::size_t>(i)], 1);
        continue;
      }
      if (mode_.Plain()) {
        const double values[3] = {state[values_[l] + i], rates_[l].Data()[i], momenta_[l].Data()[i]};
        writer.Node(id, values, 3, state + errors_[l] + i, 1);
        continue;
      }
      const double code = l + 1 == layers ? mode_.Output_Code() : mode_.Hidden_Code();
      const double values[kModeValues] = {state[values_[l] + i], rates_[l].Data()[i], momenta_[l].Data()[i],
                                          code, state[biases_[l] + i], mode_.bias ? Bias_Step(l, i) : 0.0};
      writer.Node(id, values, kModeValues, state + errors_[l] + i, 1);
    }
  }
  long long link = 0;
  for (const Layer_Pair& pair : pairs_) {
    // Node ids from 1: a pair's sources start one layer below its first destination.
    const long long first_source_id = pair.first_destination - pair.sources + 1;
    const long long first_destination_id = pair.first_destination + 1;
    for (int d = 0; d < pair.destinations; ++d) {
      const double* weights = state + pair.weights + d * pair.row_step;
      for (int s = 0; s < pair.sources; ++s, ++link) {
        writer.Link(link, weights[s * pair.column_step], first_source_id + s, first_destination_id + d);
      }
    }
  }
  return true;
}

void Fast_Trainer::Write_Back() {
  if (on_object_path_) return;
  Build_Object_Network();
  Copy_Out();
}

int Fast_Trainer::Train_Pass(Configuration* const* patterns, int count, double tolerance) {
  return Train_Pass_Figures(patterns, count, tolerance, nullptr).learned;
}

double Fast_Trainer::Bias_Step(int l, int i) const {
  if (steps_stored_) return stored_bias_steps_[static_cast<std::size_t>(l)][static_cast<std::size_t>(i)];
  return state_.Data()[pairs_[static_cast<std::size_t>(l - 1)].previous_factors + static_cast<std::size_t>(i)];
}

Flat_Network Fast_Trainer::Forward_Network() {
  if (on_object_path_) return Flat_Network::From_Network(*network_);
  Flat_Network flat;
  flat.Lay_Out(layer_sizes_);
  flat.mode_ = mode_;
  const double* state = state_.Data();
  for (std::size_t l = 0; l < pairs_.size(); ++l) {
    const Layer_Pair& pair = pairs_[l];
    const Flat_Network::Layer_Pair& to = flat.pairs_[l];
    for (int d = 0; d < pair.destinations; ++d) {
      double* row = flat.weights_.Data() + to.weights + std::size_t(d) * to.stride;
      for (int s = 0; s < pair.sources; ++s) row[s] = state[pair.weights + d * pair.row_step + s * pair.column_step];
      flat.biases_.Data()[to.biases + std::size_t(d)] = state[biases_[l + 1] + std::size_t(d)];
    }
  }
  return flat;
}

Fast_Trainer::Row Fast_Trainer::Rows::At(int p) const {
  if (order != nullptr) p = order[p];
  if (flat != nullptr) return Row{flat->In(p), flat->in_size, flat->Out(p)};
  return Row{table[p]->In_Values(), table[p]->In_Size(), table[p]->Out_Values()};
}

Pass_Figures Fast_Trainer::Rows::Object_Pass(Server_Network& network, int first_count, double tolerance,
                                             const std::atomic<bool>* stop) const {
  if (flat != nullptr) return ::Train_Pass_Figures(network, flat->First(first_count), tolerance, stop, order);
  return ::Train_Pass_Figures(network, table, first_count, tolerance, stop);
}

Pass_Figures Fast_Trainer::Train_Pass_Figures(Configuration* const* patterns, int count, double tolerance,
                                              const std::atomic<bool>* stop) {
  return Train_Rows(Rows{patterns, nullptr, count}, tolerance, stop);
}

Pass_Figures Fast_Trainer::Train_Pass_Figures(const Flat_Patterns& patterns, double tolerance,
                                              const std::atomic<bool>* stop, const int* order) {
  return Train_Rows(Rows{nullptr, &patterns, patterns.count, order}, tolerance, stop);
}

Pass_Figures Fast_Trainer::Train_Rows(const Rows& rows, double tolerance, const std::atomic<bool>* stop) {
  const int count = rows.count;
  object_path_refused_ = false;
  if (on_object_path_) return rows.Object_Pass(*network_, count, tolerance, stop);
  Pass_Figures figures;
  figures.outputs = layer_sizes_.back();
  if (count <= 0) return figures;
  std::memcpy(snapshot_.Data(), state_.Data(), state_.Size() * sizeof(double));
  const bool started_with_stored_steps = steps_stored_;
  int first = 0;
  if (steps_stored_) {
    // The previous steps are still the network's own, which need not be a product of two vectors: the
    // network's objects (which hold exactly the trainer's state now) train the first pattern, and the
    // trainer takes their state and that pattern's step factors.
    figures = rows.Object_Pass(*network_, 1, tolerance, stop);
    if (figures.trained == 0) return figures;
    Copy_In(false);
    Take_Step_Factors();
    first = 1;
  }
  for (int p = first; p < count; ++p) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
    // Every pattern but the last computes the next one's first forward sums while it updates the first
    // layer pair, so that those weights are read once per pattern instead of twice (a stop leaves them
    // unused: the next pass takes its first pattern's inputs afresh).
    const Row next = p + 1 < count ? rows.At(p + 1) : Row{};
    Train_Pattern(rows.At(p), p > first, p + 1 < count ? &next : nullptr, tolerance, figures);
  }
  if (State_Is_Finite()) return figures;
  // Something overflowed or a NaN came in: give the pass, from its start, to the object path, which trains
  // the same patterns (the stop is not read again: it may have been set since).
  std::memcpy(state_.Data(), snapshot_.Data(), state_.Size() * sizeof(double));
  steps_stored_ = started_with_stored_steps;
  if (network_ == nullptr && object_path_gate_ && !object_path_gate_()) {
    object_path_refused_ = true;
    Pass_Figures none;
    none.outputs = figures.outputs;
    return none;
  }
  Build_Object_Network();
  Copy_Out();
  on_object_path_ = true;
  Release_Arrays();
  return rows.Object_Pass(*network_, figures.trained, tolerance, nullptr);
}

void Fast_Trainer::Train_Pattern(const Row& pattern, bool inputs_ready, const Row* next, double tolerance,
                                 Pass_Figures& figures) {
  double* state = state_.Data();
  double* sums = sums_.Data();
  const int layers = static_cast<int>(layer_sizes_.size());
  const std::size_t input_bytes = static_cast<std::size_t>(layer_sizes_[0]) * sizeof(double);

  // The inputs and the first layer's sums: computed by the previous pattern (its sums are already in
  // `sums`), or here. Node i takes input i of the pattern, for the pattern's inputs that reach input nodes
  // (the object path writes the rest into computing nodes, whose values the forward run replaces).
  double* inputs = state + values_[0];
  if (inputs_ready) {
    std::memcpy(inputs, next_inputs_.Data(), input_bytes);
  } else {
    Take_Inputs(pattern, inputs);
    const Layer_Pair& first = pairs_[0];
    if (first.by_source) {
      kernels_->first_sums(state + first.weights, first.padded_destinations, first.sources, inputs, sums);
    } else {
      kernels_->weighted_sums(state + first.weights, first.stride, first.destinations, inputs, sums);
    }
  }

  // Forward, layer by layer (ascending node order).
  for (int l = 0; l + 1 < layers; ++l) {
    const Layer_Pair& pair = pairs_[l];
    if (l > 0) {
      kernels_->weighted_sums(state + pair.weights, pair.stride, pair.destinations, state + values_[l], sums);
    }
    if (mode_.bias) {
      const double* b = state + biases_[l + 1];
      for (int d = 0; d < pair.destinations; ++d) sums[d] = b[d] + sums[d];
    }
    if (mode_.softmax && l + 2 == layers) {
      double* o = state + values_[l + 1];
      std::memcpy(o, sums, static_cast<std::size_t>(pair.destinations) * sizeof(double));
      Softmax_In_Place(o, pair.destinations);
      continue;
    }
    for (int d = 0; d < pair.destinations; ++d) sums[d] = std::exp(-sums[d]);
    kernels_->logistic(sums, state + values_[l + 1], pair.destinations);
  }

  // Targets, output deltas and the tolerance check on this forward run's outputs.
  const int top = layers - 1;
  const double* outputs = state + values_[top];
  double* top_errors = state + errors_[top];
  const double* targets = pattern.out;
  int passed = 0;
  for (int j = 0; j < layer_sizes_[top]; ++j) {
    const double t = targets[j];
    const double o = outputs[j];
    top_errors[j] = mode_.cross_entropy ? t - o : ((1 - o) * o) * (t - o);
    if (std::fabs(o - t) < tolerance) ++passed;
  }
  figures.Add_Errors(targets, outputs, layer_sizes_[top]);
  ++figures.trained;
  if (passed == layer_sizes_[top]) ++figures.learned;

  // Backward from the output layer down: each pair updates its weights, then the lower layer's deltas come
  // from the updated weights. The first pair also prepares the next pattern's first sums.
  double* factors = factors_.Data();
  for (int l = layers - 2; l >= 0; --l) {
    const Layer_Pair& pair = pairs_[l];
    double* w = state + pair.weights;
    const double* x = state + values_[l];
    double* x_prev = state + pair.previous_inputs;
    double* c_prev = state + pair.previous_factors;
    const double* e = state + errors_[l + 1];
    const double* rate = rates_[l + 1].Data();
    kernels_->step_factors(rate, e, factors, pair.destinations);
    if (mode_.bias) {
      double* b = state + biases_[l + 1];
      const double* a = momenta_[l + 1].Data();
      for (int d = 0; d < pair.destinations; ++d) b[d] = ((a[d] * c_prev[d]) + factors[d]) + b[d];
    }
    const Row_Terms terms{e, factors, c_prev, momenta_[l + 1].Data()};
    if (pair.by_source) {
      // The padding destinations keep zero weights: zero factors (their momenta and previous factors are 0).
      for (std::size_t d = pair.destinations; d < pair.padded_destinations; ++d) factors[d] = 0.0;
      if (next != nullptr) Take_Next_Inputs(*next, inputs);
      kernels_->first_update(w, pair.padded_destinations, pair.sources, x, x_prev, terms,
                             next != nullptr ? next_inputs_.Data() : nullptr, sums);
    } else if (l > 0) {
      std::memset(sums, 0, pair.stride * sizeof(double));
      kernels_->update_rows(w, pair.stride, pair.destinations, x, x_prev, terms, sums);
      const double* o = state + values_[l];
      double* errors = state + errors_[l];
      kernels_->hidden_deltas(sums, o, errors, pair.sources);
    } else if (next != nullptr) {
      Take_Next_Inputs(*next, inputs);
      kernels_->update_rows_then_sums(w, pair.stride, pair.destinations, x, x_prev, terms, next_inputs_.Data(),
                                      sums);
    } else {
      kernels_->update_rows(w, pair.stride, pair.destinations, x, x_prev, terms, nullptr);
    }
    // This update's factors and inputs are the next update's previous steps.
    std::memcpy(c_prev, factors, static_cast<std::size_t>(pair.destinations) * sizeof(double));
    std::memcpy(x_prev, x, pair.stride * sizeof(double));
  }
}

void Fast_Trainer::Take_Next_Inputs(const Row& next, const double* inputs) {
  // Input nodes that the next pattern does not reach keep their values.
  if (next.in_size < layer_sizes_[0]) {
    std::memcpy(next_inputs_.Data(), inputs, static_cast<std::size_t>(layer_sizes_[0]) * sizeof(double));
  }
  Take_Inputs(next, next_inputs_.Data());
}

void Fast_Trainer::Take_Inputs(const Row& pattern, double* inputs) const {
  const int count = std::min(pattern.in_size, layer_sizes_[0]);
  if (count > 0) std::memcpy(inputs, pattern.in, static_cast<std::size_t>(count) * sizeof(double));
}
