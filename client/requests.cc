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
    if (row.size() + (bias_input ? 1 : 0) != width) return false;
    values->insert(values->end(), row.begin(), row.end());
    if (bias_input) values->push_back(kBiasInput);
  }
  return true;
}

}  // namespace

status_t Build_Learn_Request(protocol::LearnRequest fields, bool bias_input, const DataSet& data, BMessage* request,
                             const DataSet* validation) {
  request->MakeEmpty();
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
  return protocol::Write_Learn_Request(fields, request);
}

status_t Build_Think_Request(protocol::ThinkRequest fields, bool bias_input, const DataSet& data, BMessage* request) {
  request->MakeEmpty();
  const size_t width = size_t(data.inputs) + (bias_input ? 1 : 0);
  if (!Flatten(data.input_rows, width, bias_input, &fields.inputs)) return B_BAD_VALUE;
  return protocol::Write_Think_Request(fields, int32(width), request);
}

std::string New_Request_Token() {
  std::random_device device;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  char token[80];
  std::snprintf(token, sizeof token, "%x-%llx-%08x%08x", static_cast<unsigned>(getpid()),
                static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
                device(), device());
  return token;
}

}  // namespace client
