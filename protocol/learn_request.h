// LearnRequest: the fields of one learn request ('less'), and its description, from which a client writes
// the request and the server reads and checks it before anything is built.
//
// Read_Learn_Request makes every check of a learn request in its fixed order: first those whose texts the
// protocol has always had ("learning_rate not found" ... "number of input pattern not equal to number of
// output pattern"), then the validation of ours (finite learning rate, momentum term and tolerance, a
// tolerance above 0; layer shape and its bounds; pattern count; item types, sizes and finite values; the
// optional fields). The first failing check gives the error text of the 'boko' reply and nothing is built.
// The signature and the request token are checked by the server's worker itself, since they are needed
// before any check can be answered; reading copies them when they are there.
//
// A LearnRequest is a plain value that owns copies of the pattern vectors; it keeps no pointer into the
// message. A message with bytes attached (BMessage::Attached: a typed learn's sealed memfd, "data") has its
// patterns there instead of in "input_values" and "output_values": every pattern's inputs, then every
// pattern's targets, as doubles of the machine's own order (little-endian); the request then reads them in
// place and keeps the bytes mapped (`data`). No thread rules beyond those of its members.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/mapped_bytes.h"
#include "platform/message.h"
#include "platform/support_defs.h"
#include "protocol/message_description.h"

namespace protocol {

struct LearnRequest {
  std::string signature_app;
  double learning_rate = 0;  // learning_rate, momentum_term and tolerance are finite
  double momentum_term = 0;
  double tolerance = 0;       // above 0
  std::vector<int32> layers;  // neurons per layer, input layer first; 2 to kMaxLayers, each >= 1
  int32 pattern_count = 0;    // set by reading; writing counts the vectors
  std::vector<double> inputs;           // pattern_count x layers.front(), pattern by pattern; all finite
  std::vector<double> outputs;          // pattern_count x layers.back(); all finite
  Defaulted<int32> max_passes{0};       // 0: no bound on the passes (the server's time bound still applies)
  std::optional<int32> random_seed;     // absent: seed with the clock
  Defaulted<int32> tolerated_failures{0};
  Defaulted<int32> progress_interval_ms{-1};  // -1: no progress messages
  std::optional<std::string> request_token;
  // The client's own notes, "key=value", kept with the network as given: at most kMaxAnnotations items of
  // at most kMaxAnnotationBytes bytes, each key not empty and given once.
  std::vector<std::string> annotations;
  // "keep_unconverged": a learn that reaches "max_passes" or the server's time bound stores the network it
  // reached, as a learn that converged does, and is answered 'leok' "Stopped at the bound".
  bool keep_unconverged = false;
  // "progress_error": each progress report also carries the mean squared error of its pass.
  bool progress_error = false;
  // "error_function": "squared" (absent) or "cross_entropy"; "output_function": "sigmoid" (absent) or
  // "softmax", with the cross-entropy error only. "bias": a true bias weight on every computing node.
  // "shuffle": the patterns in a new order every pass, drawn from the seed.
  std::optional<std::string> error_function;
  std::optional<std::string> output_function;
  bool bias = false;
  bool shuffle = false;
  // "validation_fraction": the part of the patterns held out (a seeded split, by class when the targets are
  // classes), above 0 and below 1, leaving at least one pattern on each side. "patience" (needs it): training
  // stops after that many passes without a better validation error, and the best pass's network is stored.
  std::optional<double> validation_fraction;
  std::optional<int32> patience;
  // "warm_start": the generation of a stored network of the same signature, layers and mode to start from.
  std::optional<int32> warm_start;
  // "warm_start_id": the same network by its stable id, in place of "warm_start".
  std::optional<std::string> warm_start_id;
  // "warm_start_name": the same network by a name its client gave it; at most one of the three is given.
  std::optional<std::string> warm_start_name;
  // "validation_input_values" and "validation_output_values": validation patterns of the learn's own, as
  // many of each, of the input and output layer's widths, in place of "validation_fraction" (never with
  // it); training uses all the patterns, and "patience" stops it on the error of these. Empty when absent.
  int32 validation_count = 0;  // set by reading: the validation inputs' items
  std::vector<double> validation_inputs;
  std::vector<double> validation_outputs;

  bool Validation() const { return validation_fraction || !validation_inputs.empty(); }
  // "time_limit": training ends once this many seconds have passed, as at "max_passes" (finite, above 0; the
  // server's time bound still applies). Looked at between passes, as the server's.
  std::optional<double> time_limit;
  // The patterns of a message with bytes attached, where they lie: `inputs` and `outputs` are empty then.
  std::shared_ptr<const BMappedBytes> data;
  std::span<const double> data_inputs;   // pattern_count x layers.front()
  std::span<const double> data_outputs;  // pattern_count x layers.back()

  bool Cross_Entropy() const { return error_function && *error_function == "cross_entropy"; }
  bool Softmax() const { return output_function && *output_function == "softmax"; }
  int Inputs() const { return layers.front(); }
  int Outputs() const { return layers.back(); }
  // The patterns' inputs and targets, wherever they are.
  const double* Input_Data() const { return data ? data_inputs.data() : inputs.data(); }
  const double* Output_Data() const { return data ? data_outputs.data() : outputs.data(); }
  int64 Values() const {
    return int64(inputs.size() + outputs.size() + data_inputs.size() + data_outputs.size());
  }
};

// The largest network the server builds, in links, in layers and in neurons (all layers together); a
// bigger one is refused before any memory is taken. Every layer and every neuron costs memory and time of
// its own (a neuron some hundreds of bytes), so the link bound alone would let through a million layers of
// one neuron, or a hidden layer of millions.
inline constexpr int64 kMaxLinks = 10'000'000;
inline constexpr int32 kMaxLayers = 1000;
inline constexpr int64 kMaxNeurons = 1'000'000;
inline constexpr int32 kMaxAnnotations = 64;
inline constexpr int64 kMaxAnnotationBytes = 4096;

// The fields of a learn request, in the order in which they are written.
std::span<const FieldRow<LearnRequest>> Learn_Request_Fields();

// Makes *message empty and fills it with the learn request `request`: what-code 'less', the fields in
// their order, the optional ones only when set. B_OK, B_BAD_VALUE when the vectors do not fill whole items
// of the first and last layer's sizes, or the first failing status of the message.
status_t Write_Learn_Request(const LearnRequest& request, BMessage* message);

// The pattern vectors of a learn request, wherever they lie.
struct LearnPatterns {
  std::span<const double> inputs;
  std::span<const double> outputs;
  std::span<const double> validation_inputs;
  std::span<const double> validation_outputs;
};
// Write_Learn_Request with `patterns` written in place of the request's own four vectors, which are not looked
// at: a request whose patterns lie elsewhere (a typed call's arguments) is written without a copy of them.
status_t Write_Learn_Request(const LearnRequest& request, const LearnPatterns& patterns, BMessage* message);

// Reads and checks the learn fields of `message`, its patterns from its attached bytes when it has them: after
// the layers, then, naming "data": bytes that are none, less than one pattern or no whole number of patterns
// of the layers' widths, more patterns than the bound, a double that is NaN or infinite; a message with bytes
// and "input_values" or "output_values" is refused. `max_patterns` is the server's bound on the pattern
// count (--max-patterns), 0 for none (the memory budget then bounds a learn's patterns). Returns true and
// fills *request, or false with the error text in *error.
// The checks between optional fields come after those of the table, in this order: an unknown error or
// output function, softmax without the cross-entropy error, a validation fraction given with validation
// patterns, validation inputs and outputs of unequal counts, a validation fraction not below 1 or that leaves
// no pattern on one side, patience without validation.
bool Read_Learn_Request(const BMessage& message, int32 max_patterns, LearnRequest* request, std::string* error);

// The texts of those checks, the numbers and names from the message shown as "#".
std::vector<std::string> Learn_Option_Texts();

// The patterns a validation fraction holds out of `pattern_count`: the fraction's share, rounded to nearest.
int32 Validation_Count(double fraction, int32 pattern_count);

}  // namespace protocol
