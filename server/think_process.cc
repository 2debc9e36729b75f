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
#include "platform/volume.h"
#include "server/client_messenger.h"
#include "server/memory_budget.h"
#include "server/memory_estimate.h"
#include "server/network_store.h"
#include "server/protocol.h"
#include "server/request_context.h"
#include "server/request_log.h"
#include "server/request_table.h"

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

}  // namespace

int32 Serve_Think(RequestContext& context) {
  const BMessage& request = context.Request();
  int32 generation = 0;
  if (request.FindInt32(protocol::kGeneration, &generation) != B_OK) generation = 0;

  std::string path;
  switch (Find_Network(context.Signature().c_str(), generation, &path)) {
    case StoreFind::kFound:
      break;
    case StoreFind::kVolumeRefused:
      return context.Fail(protocol::kErrThinkSetVolume);
    case StoreFind::kFetchFailed:
      return context.Fail(protocol::kErrFetchQuery);
    case StoreFind::kNoEntry:
      return context.Fail(protocol::kErrEntryNotFound, " (generation " + std::to_string(generation) + ")");
    case StoreFind::kNameUnreadable:
      return context.Fail(protocol::kErrNetworkFileNotFound);
  }
  std::string real_path;
  if (resolve_path(path.c_str(), &real_path) != B_OK) return context.Fail(protocol::kErrNetworkFileNotFound);

  // The memory of the loaded network, the request held while it runs and the reply is weighed against the
  // budget before the load.
  type_code type = 0;
  int32 schemes = 0;
  if (request.GetInfo(protocol::kInputValues, &type, &schemes) != B_OK) schemes = 0;
  const int64 needed = Think_Memory_Estimate_For_File(real_path, schemes) + Message_Memory_Estimate(request);
  MemoryReservation memory;
  std::string refusal;
  if (!memory.Acquire(&Server_Memory_Budget(), MemoryUse::kThink, needed, &refusal)) {
    return context.Fail(refusal);
  }

  std::unique_ptr<Server_Network> network;
  {
    std::lock_guard<std::mutex> lock(Random_Mutex());
    network = std::make_unique<Server_Network>(real_path.data());
  }
  if (!network->Load_Ok()) {
    return context.Fail(protocol::kErrNotLoaded,
                " (" + Printable(path.c_str()) + ": " + Printable_Reason(network->Load_Error().c_str()) + ")");
  }
  const int n_in = network->Recup_NombreNeur_Dans_Couche(0);
  const int n_out = network->Recup_NombreNeur_Dans_Couche(network->Recup_Nombre_Couche() - 1);

  int32 count = 0;
  std::string error;
  if (!Check_Schemes(request, n_in, &count, &error)) return context.Fail(error);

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
  const status_t sent = context.Client().Send(&reply);
  const std::string done = std::to_string(count) + " schemes on generation " + std::to_string(generation);
  if (sent == B_MESSAGE_TOO_LARGE) {
    context.Log().Finish(std::string("error \"") + protocol::kErrReplyTooLarge + "\" for " + done);
  } else {
    context.Log().Finish("OK, " + done + Delivery(sent));
  }
  return sent == B_MESSAGE_TOO_LARGE ? -1 : 0;
}

int32 ThinkProcess(void* request) {
  return Serve_Request(*Find_Request_Kind(protocol::kThinkRequest),
                       std::unique_ptr<BMessage>(static_cast<BMessage*>(request)));
}
