#include "server/think_process.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "backprop/cogniflux_network.h"
#include "core/configuration.h"
#include "core/random.h"
#include "platform/errors.h"
#include "platform/message.h"
#include "server/client_messenger.h"
#include "server/network_store.h"
#include "server/protocol.h"
#include "server/request_log.h"
#include "server/request_worker.h"
#include "server/status.h"

namespace {

// Checks every scheme item before any is run: of type 'DBLE' (the protocol's text), at least n_in doubles
// long and the first n_in of them finite (ours: a network's outputs on NaN or infinite inputs are NaN).
bool Check_Schemes(const BMessage& request, int n_in, int32* count, std::string* error) {
  type_code type = 0;
  if (request.GetInfo(protocol::kInputValues, &type, count) != B_OK || type != B_DOUBLE_TYPE) {
    *error = protocol::kErrThinkInputValues;
    return false;
  }
  for (int32 k = 0; k < *count; ++k) {
    const void* data = nullptr;
    ssize_t size = 0;
    if (request.FindData(protocol::kInputValues, B_DOUBLE_TYPE, k, &data, &size) != B_OK) {
      *error = protocol::kErrThinkInputValues;
      return false;
    }
    if (size < 0 || size_t(size) < sizeof(double) * size_t(n_in)) {
      *error = std::string(protocol::kInputValues) + " item " + std::to_string(k) + " holds " +
               std::to_string(size < 0 ? 0 : size / ssize_t(sizeof(double))) + " doubles; the input layer has " +
               std::to_string(n_in) + " neurons";
      return false;
    }
    for (int j = 0; j < n_in; ++j) {
      double value = 0;
      std::memcpy(&value, static_cast<const char*>(data) + sizeof(double) * size_t(j), sizeof value);
      if (!std::isfinite(value)) {
        *error = std::string(protocol::kInputValues) + " item " + std::to_string(k) + " double " + std::to_string(j) +
                 " is not a finite number";
        return false;
      }
    }
  }
  return true;
}

int32 Serve_Think(const BMessage& request, const char* signature, ClientMessenger* client, RequestLog* log) {
  auto fail = [&](const std::string& text, const std::string& detail = "") {
    const status_t sent = client->SendError(text.c_str());
    log->Finish("error \"" + text + "\"" + detail + Delivery(sent));
    return int32(-1);
  };
  int32 generation = 0;
  if (request.FindInt32(protocol::kGeneration, &generation) != B_OK) generation = 0;

  StoredNetwork stored;
  const Status found = Network_Store()->Find(signature, generation, &stored);
  if (found.IsVolumeRefused()) return fail(protocol::kErrThinkSetVolume);
  if (found.IsQueryNotStarted()) return fail(protocol::kErrFetchQuery);
  if (found.IsNotFound()) return fail(protocol::kErrEntryNotFound, " (generation " + std::to_string(generation) + ")");
  if (found.IsIOError()) return fail(protocol::kErrNotLoaded, " (" + Printable_Reason(found.text().c_str()) + ")");
  if (!found.ok()) return fail(protocol::kErrNetworkFileNotFound);

  std::unique_ptr<Server_Network> network;
  {
    std::lock_guard<std::mutex> lock(Random_Mutex());
    network = std::make_unique<Server_Network>(stored.path.data());
  }
  if (!network->Load_Ok()) {
    return fail(protocol::kErrNotLoaded,
                " (" + Printable(stored.name.c_str()) + ": " + Printable_Reason(network->Load_Error().c_str()) + ")");
  }
  const int n_in = network->Recup_NombreNeur_Dans_Couche(0);
  const int n_out = network->Recup_NombreNeur_Dans_Couche(network->Recup_Nombre_Couche() - 1);

  int32 count = 0;
  std::string error;
  if (!Check_Schemes(request, n_in, &count, &error)) return fail(error);

  BMessage reply(protocol::kThinkReply);
  for (int32 k = 0; k < count; ++k) {
    const void* data = nullptr;
    ssize_t size = 0;
    request.FindData(protocol::kInputValues, B_DOUBLE_TYPE, k, &data, &size);
    std::unique_ptr<double[]> inputs(new double[size_t(n_in)]);
    std::memcpy(inputs.get(), data, sizeof(double) * size_t(n_in));
    Configuration pattern(n_in, n_out, int(k + 1), inputs.get());
    network->MAJ_Valeur(&pattern);
    network->Run(0);
    for (int j = 0; j < n_in; ++j) reply.AddDouble(protocol::kYouSend, pattern.In(j));
    for (int j = 0; j < n_out; ++j) reply.AddDouble(protocol::kIThink, network->Recup_Valeur(j));
  }
  reply.AddInt32(protocol::kNumberScheme, count);
  reply.AddInt32(protocol::kInputNeurons, n_in);
  reply.AddInt32(protocol::kOutputNeurons, n_out);
  const status_t sent = client->Send(&reply);
  const std::string done = std::to_string(count) + " schemes on generation " + std::to_string(generation);
  if (sent == B_MESSAGE_TOO_LARGE) {
    log->Finish(std::string("error \"") + protocol::kErrReplyTooLarge + "\" for " + done);
  } else {
    log->Finish("OK, " + done + Delivery(sent));
  }
  return sent == B_MESSAGE_TOO_LARGE ? -1 : 0;
}

}  // namespace

int32 ThinkProcess(void* request) { return Run_Request("think", request, 1, Serve_Think); }
