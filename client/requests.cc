#include "client/requests.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "server/protocol.h"

namespace client {
namespace {

status_t AddVector(BMessage* message, const char* field, const std::vector<double>& values, bool bias_input) {
  std::vector<double> item = values;
  if (bias_input) item.push_back(kBiasInput);
  return message->AddData(field, B_DOUBLE_TYPE, item.data(), static_cast<ssize_t>(item.size() * sizeof(double)), false);
}

}  // namespace

status_t BuildLearnRequest(const std::string& signature, const std::string& token, const LearnParameters& parameters,
                           const DataSet& data, BMessage* request) {
  request->MakeEmpty();
  request->what = protocol::kLearnRequest;
  status_t status = request->AddString(protocol::kSignatureApp, signature.c_str());
  if (status == B_OK) status = request->AddDouble(protocol::kLearningRate, parameters.learning_rate);
  if (status == B_OK) status = request->AddDouble(protocol::kMomentumTerm, parameters.momentum);
  if (status == B_OK) status = request->AddDouble(protocol::kTolerance, parameters.tolerance);
  for (std::int32_t size : parameters.layers) {
    if (status == B_OK) status = request->AddInt32(protocol::kNeuronsInLayer, size);
  }
  for (const std::vector<double>& row : data.input_rows) {
    if (status == B_OK) status = AddVector(request, protocol::kInputValues, row, parameters.bias_input);
  }
  for (const std::vector<double>& row : data.target_rows) {
    if (status == B_OK) status = AddVector(request, protocol::kOutputValues, row, false);
  }
  auto add_optional = [&](const char* field, const std::optional<std::int32_t>& value) {
    if (status == B_OK && value) status = request->AddInt32(field, *value);
  };
  add_optional(protocol::kMaxPasses, parameters.max_passes);
  add_optional(protocol::kRandomSeed, parameters.random_seed);
  add_optional(protocol::kToleratedFailures, parameters.tolerated_failures);
  add_optional(protocol::kProgressInterval, parameters.progress_interval_ms);
  if (status == B_OK) status = request->AddString(protocol::kRequestToken, token.c_str());
  return status;
}

status_t BuildThinkRequest(const std::string& signature, const std::string& token,
                           std::optional<std::int32_t> generation, bool bias_input, const DataSet& data,
                           BMessage* request) {
  request->MakeEmpty();
  request->what = protocol::kThinkRequest;
  status_t status = request->AddString(protocol::kSignatureApp, signature.c_str());
  if (status == B_OK && generation) status = request->AddInt32(protocol::kGeneration, *generation);
  for (const std::vector<double>& row : data.input_rows) {
    if (status == B_OK) status = AddVector(request, protocol::kInputValues, row, bias_input);
  }
  if (status == B_OK) status = request->AddString(protocol::kRequestToken, token.c_str());
  return status;
}

std::string NewRequestToken() {
  std::random_device device;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  char token[80];
  std::snprintf(token, sizeof token, "%x-%llx-%08x%08x", static_cast<unsigned>(getpid()),
                static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
                device(), device());
  return token;
}

}  // namespace client
