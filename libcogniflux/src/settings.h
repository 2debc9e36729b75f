// cfx_settings: a learn's settings as the caller set them, appended to a Learn call as its a{sv}. Only what
// was set is sent; the server checks every value and names the key it refuses.
//
// Thread rules: a settings object is one thread's at a time; appending only reads it.
#pragma once

#include <systemd/sd-bus.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cogniflux-1/cogniflux.h"

struct cfx_settings {
  std::optional<std::vector<uint32_t>> layers;
  std::optional<double> learning_rate, momentum, tolerance, validation_fraction, time_limit;
  std::optional<uint32_t> seed, max_passes, tolerated_failures, patience;
  std::optional<int32_t> warm_start;
  std::optional<bool> keep_unconverged, bias, shuffle;
  std::optional<std::string> request_token, error_function, output_function;
  std::map<std::string, std::string> annotations;
  std::vector<double> validation_inputs, validation_outputs;  // sent when either is not empty
};

namespace cfx_internal {

// Appends the settings as an a{sv} to `message`. Returns 0 or a negative errno.
// With `data` (a sealed memfd of the patterns, or -1 for none) it also appends "data".
int Append_Settings(sd_bus_message* message, const cfx_settings& settings, int data = -1);

}  // namespace cfx_internal
