// Building the learn ('less') and think ('thin') requests that `cogniflux` sends to the server.
//
// The request fields follow the message protocol (docs/protocol.md): every input and target vector is one
// 'DBLE' item holding the whole vector. The client's own fields (bounds, seed, tolerated failures, progress
// interval) are added only when set, so a request without them is exactly a plain request. With
// `bias_input` a constant 1.0 is appended to every input vector. Pure: builds a BMessage in memory; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/data_set.h"
#include "platform/message.h"

namespace client {

struct LearnParameters {
  std::vector<std::int32_t> layers;  // input layer first; with bias_input the first counts the constant input
  double learning_rate = 0;
  double momentum = 0;
  double tolerance = 0;
  bool bias_input = false;
  std::optional<std::int32_t> max_passes;
  std::optional<std::int32_t> random_seed;
  std::optional<std::int32_t> tolerated_failures;
  std::optional<std::int32_t> progress_interval_ms;
};

// The constant appended to every input vector by --bias-input.
inline constexpr double kBiasInput = 1.0;

// Fills *request (made empty first) with a learn request for `data`; B_OK or the first failing status of
// the message.
status_t BuildLearnRequest(const std::string& signature, const std::string& token, const LearnParameters& parameters,
                           const DataSet& data, BMessage* request);

// Fills *request with a think request for the input rows of `data`; `generation` is left out when empty.
status_t BuildThinkRequest(const std::string& signature, const std::string& token,
                           std::optional<std::int32_t> generation, bool bias_input, const DataSet& data,
                           BMessage* request);

// A token that no other request of this or another process is likely to carry: the process id, the
// clock and random bits, in hexadecimal.
std::string NewRequestToken();

}  // namespace client
