// LearnRequest: the fields of one learn request ('less'), read and checked before anything is built.
//
// Read_Learn_Request makes every check of a learn request in its fixed order: first those whose texts the
// protocol has always had ("learning_rate not found" ... "number of input pattern not equal to number of
// output pattern"), then the validation of ours (finite learning rate, momentum term and tolerance, a tolerance above 0; layer
// shape and its bounds; pattern count; item types, sizes and finite values; the optional fields). The first
// failing check gives the error text of the 'boko' reply and nothing is built.
// The signature and the request token are read by the worker itself (server/client_messenger.h), since
// they are needed before any check can be answered.
//
// A LearnRequest is a plain value that owns copies of the pattern vectors; it keeps no pointer into the
// message. No thread rules beyond those of its members.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/message.h"
#include "platform/support_defs.h"

struct LearnRequest {
  double learning_rate = 0;  // learning_rate, momentum_term and tolerance are finite
  double momentum_term = 0;
  double tolerance = 0;     // above 0
  std::vector<int> layers;  // neurons per layer, input layer first; 2 to kMaxLayers, each >= 1
  int32 pattern_count = 0;
  std::vector<double> inputs;        // pattern_count x layers.front(), pattern by pattern; all finite
  std::vector<double> outputs;       // pattern_count x layers.back(); all finite
  int32 max_passes = 0;              // 0: no bound on the passes (the server's time bound still applies)
  std::optional<int32> random_seed;  // absent: seed with the clock
  int32 tolerated_failures = 0;
  int32 progress_interval_ms = -1;  // -1: no progress messages

  int Inputs() const { return layers.front(); }
  int Outputs() const { return layers.back(); }
};

// The largest network the server builds, in links, in layers and in neurons (all layers together); a
// bigger one is refused before any memory is taken. Every layer and every neuron costs memory and time of
// its own (a neuron some hundreds of bytes), so the link bound alone would let through a million layers of
// one neuron, or a hidden layer of millions.
inline constexpr int64 kMaxLinks = 10'000'000;
inline constexpr int32 kMaxLayers = 1000;
inline constexpr int64 kMaxNeurons = 1'000'000;

// Reads and checks the learn fields of `message` (not "signature_app" and not "request_token").
// Returns true and fills *request, or false with the error text in *error.
bool Read_Learn_Request(const BMessage& message, int32 max_patterns, LearnRequest* request, std::string* error);

// Reads an optional 'LONG' field: true with *present false when the field is missing, true with the value
// of item 0 when it is a 'LONG', false (with a text naming the field in *error) when it has another type.
bool Read_Optional_Int32(const BMessage& message, const char* name, int32* value, bool* present, std::string* error);
