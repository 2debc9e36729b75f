/*
 * Packs the rows of a DataSet and the user's settings into the requests the client sends. Both
 * builders flatten the rows into one vector of doubles, adding the bias input to each input row
 * when asked, and refuse rows of the wrong width with B_BAD_VALUE. They take `fields` by value, so
 * they can fill it and move from it without touching the caller's copy. A think becomes a
 * BMessage, a learn the argument list of a typed call.
 */
#include "client/requests.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>

namespace client {
namespace {

// Puts `rows` one after the other in *values, each followed by the bias input when `bias_input`; false
// when a row is not `width` doubles long once the bias is added.
bool Flatten(const std::vector<std::vector<double>>& rows, size_t width, bool bias_input, std::vector<double>* values) {
  values->clear();
  values->reserve(rows.size() * width);
  for (const std::vector<double>& row : rows) {
    // `width` counts the bias: with width 3 and a bias input, a row must hold 2 doubles and gives
    // 3. On false, *values still holds the rows before the bad one.
    if (row.size() + (bias_input ? 1 : 0) != width) return false;
    values->insert(values->end(), row.begin(), row.end());
    if (bias_input) values->push_back(kBiasInput);
  }
  return true;
}

}  // namespace

status_t Build_Think_Request(protocol::ThinkRequest fields, bool bias_input, const DataSet& data, BMessage* request) {
  request->MakeEmpty();
  // The request's width includes the bias input, since the receiver sees it as one more input.
  const size_t width = size_t(data.inputs) + (bias_input ? 1 : 0);
  if (!Flatten(data.input_rows, width, bias_input, &fields.inputs)) return B_BAD_VALUE;
  return protocol::Write_Think_Request(fields, int32(width), request);
}

// The arguments come out in the order signature, settings, inputs, outputs. *arguments is cleared
// first and filled only at the end, so it is empty after each B_BAD_VALUE.
status_t Build_Learn_Arguments(protocol::LearnRequest fields, bool bias_input, const DataSet& data,
                               std::vector<BBusValue>* arguments, const DataSet* validation) {
  arguments->clear();
  // The empty test must come first, as front() and back() need a layer. The first layer's size
  // must already include the bias input; targets never get one.
  if (fields.layers.empty() ||
      !Flatten(data.input_rows, size_t(fields.layers.front()), bias_input, &fields.inputs) ||
      !Flatten(data.target_rows, size_t(fields.layers.back()), false, &fields.outputs)) {
    return B_BAD_VALUE;
  }
  if (validation != nullptr &&
      (!Flatten(validation->input_rows, size_t(fields.layers.front()), bias_input, &fields.validation_inputs) ||
       !Flatten(validation->target_rows, size_t(fields.layers.back()), false, &fields.validation_outputs))) {
    return B_BAD_VALUE;
  }
  BBusValue settings = BBusValue::Dictionary();
  BBusValue layers = BBusValue::Array("u");
  for (int32 size : fields.layers) layers.AddItem(BBusValue::UInt32(uint32(size)));
  settings.AddValue("layers", layers);
  settings.AddDouble("learning_rate", fields.learning_rate);
  settings.AddDouble("momentum", fields.momentum_term);
  settings.AddDouble("tolerance", fields.tolerance);
  // From here on an optional setting that was not given is left out of the dictionary, and a
  // switch is sent only when it is on.
  if (fields.max_passes.given()) settings.AddUInt32("max_passes", uint32(int32(fields.max_passes)));
  if (fields.random_seed) settings.AddUInt32("seed", uint32(*fields.random_seed));
  if (fields.tolerated_failures.given()) {
    settings.AddUInt32("tolerated_failures", uint32(int32(fields.tolerated_failures)));
  }
  if (fields.keep_unconverged) settings.AddBool("keep_unconverged", true);
  if (!fields.annotations.empty()) {
    BBusValue notes = BBusValue::Array("{ss}");
    for (const std::string& note : fields.annotations) {
      // Splits at the first '=', so "a=b=c" is key "a" with the note "b=c"; a note without any '='
      // fails the build.
      const size_t equals = note.find('=');
      if (equals == std::string::npos) return B_BAD_VALUE;
      notes.AddEntry(BBusValue::String(note.substr(0, equals)), BBusValue::String(note.substr(equals + 1)));
    }
    settings.AddValue("annotations", notes);
  }
  if (fields.request_token) settings.AddString("request_token", *fields.request_token);
  if (fields.error_function) settings.AddString("error_function", *fields.error_function);
  if (fields.output_function) settings.AddString("output_function", *fields.output_function);
  if (fields.bias) settings.AddBool("bias", true);
  if (fields.shuffle) settings.AddBool("shuffle", true);
  if (fields.validation_fraction) settings.AddDouble("validation_fraction", *fields.validation_fraction);
  if (validation != nullptr) {
    settings.AddValue("validation_inputs", BBusValue::Doubles(std::move(fields.validation_inputs)));
    settings.AddValue("validation_outputs", BBusValue::Doubles(std::move(fields.validation_outputs)));
  }
  if (fields.patience) settings.AddUInt32("patience", uint32(*fields.patience));
  if (fields.warm_start) settings.AddInt32("warm_start", *fields.warm_start);
  if (fields.warm_start_name) settings.AddString("warm_start_name", *fields.warm_start_name);
  *arguments = {BBusValue::String(fields.signature_app), settings, BBusValue::Doubles(std::move(fields.inputs)),
                BBusValue::Doubles(std::move(fields.outputs))};
  return B_OK;
}

std::string New_Request_Token() {
  std::random_device device;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The longest token has 8 + 1 + 16 + 1 + 16 = 42 characters, well within the buffer.
  char token[80];
  // Process id, microseconds and 64 random bits together keep tokens apart, even for two made by
  // one process within the same microsecond.
  std::snprintf(token, sizeof token, "%x-%llx-%08x%08x", static_cast<unsigned>(getpid()),
                static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
                device(), device());
  return token;
}

}  // namespace client
