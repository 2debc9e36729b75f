/*
 * Holds a C caller's settings object and writes it out as one D-Bus dictionary of string keys and
 * variants. The extern "C" functions create, fill and free the object, copying text and arrays so
 * the caller's buffers need not outlive the call. Append_Settings then walks the fields in a fixed
 * order and hands each to a helper that writes one dictionary entry. Errors travel as negative
 * errno values through a single running result, so the first failure skips every later step.
 */
#include "settings.h"

#include <errno.h>

#include <new>
#include <type_traits>

namespace cfx_internal {

namespace {

// Appends one entry {key: value} whose variant holds one basic value of `type`.
template <typename T>
int Append_Basic(sd_bus_message* message, const char* key, char type, const std::optional<T>& value) {
  // An unset optional writes nothing and counts as success, so the caller's chain goes on. A value
  // set to 0 or false is still engaged and does get an entry.
  if (!value) return 0;
  // The variant needs its content signature as a string, so 'd' becomes "d".
  const char signature[2] = {type, '\0'};
  int r = sd_bus_message_open_container(message, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append_basic(message, 's', key);
  if (r >= 0) r = sd_bus_message_open_container(message, 'v', signature);
  // sd-bus reads a 'b' through a pointer to int, so a one-byte bool must be widened first; passing
  // its own address would make sd-bus read past it.
  if constexpr (std::is_same_v<T, bool>) {
    const int truth = *value ? 1 : 0;
    if (r >= 0) r = sd_bus_message_append_basic(message, type, &truth);
  } else if constexpr (std::is_same_v<T, std::string>) {
    // For 's' sd-bus takes the character pointer itself, where the numeric types take the address
    // of the value.
    if (r >= 0) r = sd_bus_message_append_basic(message, type, value->c_str());
  } else {
    const T copy = *value;
    if (r >= 0) r = sd_bus_message_append_basic(message, type, &copy);
  }
  // Containers close innermost first: the variant, then the dictionary entry.
  if (r >= 0) r = sd_bus_message_close_container(message);
  if (r >= 0) r = sd_bus_message_close_container(message);
  return r < 0 ? r : 0;
}

// The caller has already checked that layers is set. An empty list set on purpose still gets its
// entry, with an array of no elements.
int Append_Layers(sd_bus_message* message, const std::vector<uint32_t>& layers) {
  int r = sd_bus_message_open_container(message, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append_basic(message, 's', "layers");
  if (r >= 0) r = sd_bus_message_open_container(message, 'v', "au");
  // The length is in bytes, not elements: three layers give 3 * 4 = 12.
  if (r >= 0) r = sd_bus_message_append_array(message, 'u', layers.data(), layers.size() * sizeof(uint32_t));
  if (r >= 0) r = sd_bus_message_close_container(message);
  if (r >= 0) r = sd_bus_message_close_container(message);
  return r < 0 ? r : 0;
}

int Append_Annotations(sd_bus_message* message, const std::map<std::string, std::string>& annotations) {
  if (annotations.empty()) return 0;
  int r = sd_bus_message_open_container(message, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append_basic(message, 's', "annotations");
  if (r >= 0) r = sd_bus_message_open_container(message, 'v', "a{ss}");
  if (r >= 0) r = sd_bus_message_open_container(message, 'a', "{ss}");
  // The map yields its keys in sorted order, each once. After a failure the remaining turns do
  // nothing and r keeps the first error.
  for (const auto& [key, value] : annotations) {
    if (r >= 0) r = sd_bus_message_append(message, "{ss}", key.c_str(), value.c_str());
  }
  // Closes the three open levels in turn: the array, the variant and the entry.
  for (int level = 0; level < 3 && r >= 0; ++level) r = sd_bus_message_close_container(message);
  return r < 0 ? r : 0;
}

int Append_Doubles_Entry(sd_bus_message* message, const char* key, const std::vector<double>& values) {
  // Stands in for data(), which may be null for an empty vector. The byte count is then 0, so this
  // value is never sent.
  static const double kNone = 0;
  int r = sd_bus_message_open_container(message, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append_basic(message, 's', key);
  if (r >= 0) r = sd_bus_message_open_container(message, 'v', "ad");
  if (r >= 0) {
    r = sd_bus_message_append_array(message, 'd', values.empty() ? &kNone : values.data(), values.size() * sizeof(double));
  }
  if (r >= 0) r = sd_bus_message_close_container(message);
  if (r >= 0) r = sd_bus_message_close_container(message);
  return r < 0 ? r : 0;
}

}  // namespace

// On failure the message is left part-built, possibly with containers still open, so the caller
// has to drop it rather than send it.
int Append_Settings(sd_bus_message* message, const cfx_settings& s, int data) {
  int r = sd_bus_message_open_container(message, 'a', "{sv}");
  if (r >= 0 && s.layers) r = Append_Layers(message, *s.layers);
  if (r >= 0) r = Append_Basic(message, "learning_rate", 'd', s.learning_rate);
  if (r >= 0) r = Append_Basic(message, "momentum", 'd', s.momentum);
  if (r >= 0) r = Append_Basic(message, "tolerance", 'd', s.tolerance);
  if (r >= 0) r = Append_Basic(message, "max_passes", 'u', s.max_passes);
  if (r >= 0) r = Append_Basic(message, "seed", 'u', s.seed);
  if (r >= 0) r = Append_Basic(message, "tolerated_failures", 'u', s.tolerated_failures);
  if (r >= 0) r = Append_Basic(message, "keep_unconverged", 'b', s.keep_unconverged);
  if (r >= 0) r = Append_Annotations(message, s.annotations);
  if (r >= 0) r = Append_Basic(message, "request_token", 's', s.request_token);
  if (r >= 0) r = Append_Basic(message, "error_function", 's', s.error_function);
  if (r >= 0) r = Append_Basic(message, "output_function", 's', s.output_function);
  if (r >= 0) r = Append_Basic(message, "bias", 'b', s.bias);
  if (r >= 0) r = Append_Basic(message, "shuffle", 'b', s.shuffle);
  if (r >= 0) r = Append_Basic(message, "validation_fraction", 'd', s.validation_fraction);
  if (r >= 0) r = Append_Basic(message, "patience", 'u', s.patience);
  if (r >= 0) r = Append_Basic(message, "warm_start", 'i', s.warm_start);
  if (r >= 0) r = Append_Basic(message, "time_limit", 'd', s.time_limit);
  // The two lists go as a pair. With four inputs and no outputs, both keys are sent and the second
  // holds an empty array.
  if (r >= 0 && (!s.validation_inputs.empty() || !s.validation_outputs.empty())) {
    r = Append_Doubles_Entry(message, "validation_inputs", s.validation_inputs);
    if (r >= 0) r = Append_Doubles_Entry(message, "validation_outputs", s.validation_outputs);
  }
  // Descriptor 0 is valid, so only negative values mean none. sd-bus duplicates the descriptor for
  // an 'h', so the caller still owns and closes its own.
  if (r >= 0 && data >= 0) r = sd_bus_message_append(message, "{sv}", "data", "h", data);
  if (r >= 0) r = sd_bus_message_close_container(message);
  return r < 0 ? r : 0;
}

}  // namespace cfx_internal

extern "C" {

// Gives null when memory runs out instead of throwing into C code. The caller owns the result and
// ends it with cfx_settings_free.
cfx_settings* cfx_settings_new(void) { return new (std::nothrow) cfx_settings; }

void cfx_settings_free(cfx_settings* settings) { delete settings; }

// A null pointer is accepted only with a count of 0, which stores an empty list, not an unset one.
// The new vector is built before it is assigned, so running out of memory leaves the earlier
// layers in place.
int cfx_settings_set_layers(cfx_settings* settings, const uint32_t* sizes, size_t count) {
  if (settings == nullptr || (sizes == nullptr && count > 0)) return -EINVAL;
  try {
    settings->layers = std::vector<uint32_t>(sizes, sizes + count);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  return 0;
}

// These setters return nothing: a null object is ignored and the value is stored without a range
// check. Once stored, a field cannot be made unset again through them.
#define CFX_SETTER(NAME, TYPE, MEMBER)                    \
  void cfx_settings_set_##NAME(cfx_settings* settings, TYPE value) { \
    if (settings != nullptr) settings->MEMBER = value;    \
  }
CFX_SETTER(learning_rate, double, learning_rate)
CFX_SETTER(momentum, double, momentum)
CFX_SETTER(tolerance, double, tolerance)
CFX_SETTER(seed, uint32_t, seed)
CFX_SETTER(max_passes, uint32_t, max_passes)
CFX_SETTER(tolerated_failures, uint32_t, tolerated_failures)
CFX_SETTER(validation_fraction, double, validation_fraction)
CFX_SETTER(patience, uint32_t, patience)
CFX_SETTER(warm_start, int32_t, warm_start)
CFX_SETTER(time_limit, double, time_limit)
#undef CFX_SETTER

#define CFX_FLAG_SETTER(NAME)                                        \
  void cfx_settings_set_##NAME(cfx_settings* settings, int value) { \
    if (settings != nullptr) settings->NAME = value != 0;            \
  }
CFX_FLAG_SETTER(keep_unconverged)
CFX_FLAG_SETTER(bias)
CFX_FLAG_SETTER(shuffle)
#undef CFX_FLAG_SETTER

#define CFX_TEXT_SETTER(NAME)                                                \
  int cfx_settings_set_##NAME(cfx_settings* settings, const char* value) {  \
    if (settings == nullptr || value == nullptr) return -EINVAL;             \
    try {                                                                    \
      settings->NAME = std::string(value);                                   \
    } catch (const std::bad_alloc&) {                                        \
      return -ENOMEM;                                                        \
    }                                                                        \
    return 0;                                                                \
  }
CFX_TEXT_SETTER(request_token)
CFX_TEXT_SETTER(error_function)
CFX_TEXT_SETTER(output_function)
#undef CFX_TEXT_SETTER

int cfx_settings_set_validation_patterns(cfx_settings* settings, const double* inputs, size_t input_count,
                                        const double* outputs, size_t output_count) {
  if (settings == nullptr || (inputs == nullptr && input_count > 0) || (outputs == nullptr && output_count > 0)) {
    return -EINVAL;
  }
  try {
    // Both copies are made before the object is touched. If the second allocation fails, the first
    // copy is freed and the object keeps its old pair, never new inputs beside old outputs.
    std::vector<double> kept_inputs(inputs, inputs + input_count);
    std::vector<double> kept_outputs(outputs, outputs + output_count);
    // Swapping allocates nothing; the old contents move into the locals and are freed when the
    // block ends.
    settings->validation_inputs.swap(kept_inputs);
    settings->validation_outputs.swap(kept_outputs);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  return 0;
}

int cfx_settings_set_annotation(cfx_settings* settings, const char* key, const char* value) {
  if (settings == nullptr || key == nullptr || value == nullptr) return -EINVAL;
  try {
    // Setting a key again replaces its value, so a key appears at most once in the message.
    settings->annotations[key] = value;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  return 0;
}

}  // extern "C"
