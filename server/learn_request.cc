#include "server/learn_request.h"

#include <cmath>
#include <cstring>

#include "server/protocol.h"

namespace {

std::string Text(const char* field, const std::string& rest) { return std::string(field) + " " + rest; }

// Refuses a NaN or infinite value of the field `name`: the training could not converge on it, and with
// failures tolerated it would store a network of NaN weights.
bool Check_Finite(const char* name, double value, std::string* error) {
  if (std::isfinite(value)) return true;
  *error = Text(name, "must be a finite number");
  return false;
}

// Copies the first `width` doubles of every item of the 'DBLE' field `name` into *values, after checking
// that each item holds at least that many and that they are finite (the doubles past them are not used and
// not looked at). `layer` names the layer in the error text.
bool Read_Vectors(const BMessage& message, const char* name, int32 count, int width, const char* layer,
                  std::vector<double>* values, std::string* error) {
  type_code type = 0;
  if (message.GetInfo(name, &type) != B_OK || type != B_DOUBLE_TYPE) {
    *error = Text(name, "must be of type 'DBLE'");
    return false;
  }
  const size_t bytes = sizeof(double) * size_t(width);
  values->resize(size_t(count) * size_t(width));
  for (int32 i = 0; i < count; ++i) {
    const void* data = nullptr;
    ssize_t size = 0;
    if (message.FindData(name, B_DOUBLE_TYPE, i, &data, &size) != B_OK || size < 0 || size_t(size) < bytes) {
      const ssize_t held = size < 0 ? 0 : size / ssize_t(sizeof(double));
      *error = Text(name, "item " + std::to_string(i) + " holds " + std::to_string(held) + " doubles; the " + layer +
                              " layer has " + std::to_string(width) + " neurons");
      return false;
    }
    double* copied = values->data() + size_t(i) * size_t(width);
    std::memcpy(copied, data, bytes);
    for (int k = 0; k < width; ++k) {
      if (!std::isfinite(copied[k])) {
        *error = Text(name, "item " + std::to_string(i) + " double " + std::to_string(k) + " is not a finite number");
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool Read_Optional_Int32(const BMessage& message, const char* name, int32* value, bool* present, std::string* error) {
  type_code type = 0;
  *present = false;
  if (message.GetInfo(name, &type) != B_OK) return true;
  if (type != B_INT32_TYPE || message.FindInt32(name, value) != B_OK) {
    *error = Text(name, "must be of type 'LONG'");
    return false;
  }
  *present = true;
  return true;
}

bool Read_Learn_Request(const BMessage& message, int32 max_patterns, LearnRequest* request, std::string* error) {
  using namespace protocol;
  // The checks of the protocol, in their order.
  if (message.FindDouble(kLearningRate, &request->learning_rate) != B_OK) {
    *error = kErrLearningRate;
    return false;
  }
  if (message.FindDouble(kMomentumTerm, &request->momentum_term) != B_OK) {
    *error = kErrMomentumTerm;
    return false;
  }
  if (message.FindDouble(kTolerance, &request->tolerance) != B_OK) {
    *error = kErrTolerance;
    return false;
  }
  type_code layer_type = 0;
  int32 layer_count = 0;
  if (message.GetInfo(kNeuronsInLayer, &layer_type, &layer_count) != B_OK) {
    *error = kErrLayers;
    return false;
  }
  type_code type = 0;
  int32 input_count = 0;
  if (message.GetInfo(kInputValues, &type, &input_count) != B_OK) {
    *error = kErrInputValues;
    return false;
  }
  int32 output_count = 0;
  if (message.GetInfo(kOutputValues, &type, &output_count) != B_OK) {
    *error = kErrOutputValues;
    return false;
  }
  if (input_count != output_count) {
    *error = kErrPatternCounts;
    return false;
  }

  // Our validation, before anything is built.
  if (!Check_Finite(kLearningRate, request->learning_rate, error) ||
      !Check_Finite(kMomentumTerm, request->momentum_term, error) ||
      !Check_Finite(kTolerance, request->tolerance, error)) {
    return false;
  }
  // No output is ever strictly within 0 of its target: training could only end at a bound.
  if (!(request->tolerance > 0)) {
    *error = Text(kTolerance, "must be above 0");
    return false;
  }
  if (layer_type != B_INT32_TYPE) {
    *error = Text(kNeuronsInLayer, "must be of type 'LONG'");
    return false;
  }
  if (layer_count < 2) {
    *error = Text(kNeuronsInLayer, "must give at least two layers (input and output)");
    return false;
  }
  if (layer_count > kMaxLayers) {
    *error = Text(kNeuronsInLayer, "must give at most " + std::to_string(kMaxLayers) + " layers");
    return false;
  }
  request->layers.assign(size_t(layer_count), 0);
  int64 links = 0;
  int64 neurons = 0;
  for (int32 i = 0; i < layer_count; ++i) {
    const int32 size = message.FindInt32(kNeuronsInLayer, i);
    if (size < 1) {
      *error = Text(kNeuronsInLayer, "item " + std::to_string(i) + " must be at least 1");
      return false;
    }
    request->layers[size_t(i)] = size;
    neurons += size;
    if (i > 0) {
      links += int64(request->layers[size_t(i) - 1]) * int64(size);
      if (links > kMaxLinks) {
        *error = Text(kNeuronsInLayer, "gives a network of more than " + std::to_string(kMaxLinks) + " links");
        return false;
      }
    }
  }
  // After the links, so that a network too big in both is refused for its links, as it always was.
  if (neurons > kMaxNeurons) {
    *error = Text(kNeuronsInLayer, "gives a network of more than " + std::to_string(kMaxNeurons) + " neurons");
    return false;
  }
  if (input_count > max_patterns) {
    *error = Text(kInputValues, "holds " + std::to_string(input_count) + " patterns; this server takes at most " +
                                    std::to_string(max_patterns));
    return false;
  }
  request->pattern_count = input_count;
  if (!Read_Vectors(message, kInputValues, input_count, request->Inputs(), "input", &request->inputs, error) ||
      !Read_Vectors(message, kOutputValues, input_count, request->Outputs(), "output", &request->outputs, error)) {
    return false;
  }

  bool present = false;
  int32 value = 0;
  if (!Read_Optional_Int32(message, kMaxPasses, &value, &present, error)) return false;
  if (present) {
    if (value < 1) {
      *error = Text(kMaxPasses, "must be at least 1");
      return false;
    }
    request->max_passes = value;
  }
  if (!Read_Optional_Int32(message, kRandomSeed, &value, &present, error)) return false;
  if (present) request->random_seed = value;
  if (!Read_Optional_Int32(message, kToleratedFailures, &value, &present, error)) return false;
  if (present) {
    if (value < 0 || value > input_count) {
      *error = Text(kToleratedFailures,
                    "must be between 0 and the number of patterns (" + std::to_string(input_count) + ")");
      return false;
    }
    request->tolerated_failures = value;
  }
  if (!Read_Optional_Int32(message, kProgressInterval, &value, &present, error)) return false;
  if (present) {
    if (value < 0) {
      *error = Text(kProgressInterval, "must not be negative");
      return false;
    }
    request->progress_interval_ms = value;
  }
  return true;
}
