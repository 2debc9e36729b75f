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
#include "server/network_store.h"
#include "protocol/protocol.h"
#include "protocol/think_request.h"
#include "server/request_log.h"
#include "server/request_worker.h"

namespace {

int32 Serve_Think(const BMessage& request, const char* signature, ClientMessenger* client, RequestLog* log) {
  auto fail = [&](const std::string& text, const std::string& detail = "") {
    const status_t sent = client->SendError(text.c_str());
    log->Finish("error \"" + text + "\"" + detail + Delivery(sent));
    return int32(-1);
  };
  protocol::ThinkRequest fields;
  protocol::Read_Think_Request(request, &fields);
  const int32 generation = fields.generation;

  std::string path;
  switch (Find_Network(signature, generation, &path)) {
    case StoreFind::kFound:
      break;
    case StoreFind::kVolumeRefused:
      return fail(protocol::kErrThinkSetVolume);
    case StoreFind::kFetchFailed:
      return fail(protocol::kErrFetchQuery);
    case StoreFind::kNoEntry:
      return fail(protocol::kErrEntryNotFound, " (generation " + std::to_string(generation) + ")");
    case StoreFind::kNameUnreadable:
      return fail(protocol::kErrNetworkFileNotFound);
  }
  std::string real_path;
  if (resolve_path(path.c_str(), &real_path) != B_OK) return fail(protocol::kErrNetworkFileNotFound);

  std::unique_ptr<Server_Network> network;
  {
    std::lock_guard<std::mutex> lock(Random_Mutex());
    network = std::make_unique<Server_Network>(real_path.data());
  }
  if (!network->Load_Ok()) {
    return fail(protocol::kErrNotLoaded,
                " (" + Printable(path.c_str()) + ": " + Printable_Reason(network->Load_Error().c_str()) + ")");
  }
  const int n_in = network->Recup_NombreNeur_Dans_Couche(0);
  const int n_out = network->Recup_NombreNeur_Dans_Couche(network->Recup_Nombre_Couche() - 1);

  // Every scheme item is checked before any is run (its NaN or infinite inputs would give NaN outputs).
  std::string error;
  if (!protocol::Read_Think_Inputs(request, n_in, &fields, &error)) return fail(error);
  const int32 count = fields.scheme_count;

  BMessage reply(protocol::kThinkReply);
  for (int32 k = 0; k < count; ++k) {
    Configuration pattern(n_in, n_out, int(k + 1), fields.inputs.data() + size_t(k) * size_t(n_in));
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
