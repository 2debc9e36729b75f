#include "server/requests/think_process.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backprop/cogniflux_network.h"
#include "backprop/flat_network.h"
#include "core/configuration.h"
#include "core/random.h"
#include "platform/errors.h"
#include "platform/message.h"
#include "protocol/protocol.h"
#include "protocol/think_request.h"
#include "server/base/memory_budget.h"
#include "server/base/memory_estimate.h"
#include "server/base/request_log.h"
#include "server/base/server_limits.h"
#include "server/base/status.h"
#include "server/requests/client_messenger.h"
#include "server/requests/request_context.h"
#include "server/store/network_store.h"
#include "server/work/network_cache.h"

namespace {

// The threads one think's schemes may run on: half the cores, at most 8, so that several thinks at once
// still share the machine.
int Think_Threads() { return std::clamp(Processor_Cores() / 2, 1, 8); }

// Loads the object network of `stored` as every think once did. Building it before its file replaces the
// weights draws from the shared generator, hence the lock. False after the error reply.
bool Load_Object_Network(RequestContext& context, const StoredNetwork& stored,
                         std::unique_ptr<Server_Network>* network) {
  {
    std::lock_guard<std::mutex> lock(Random_Mutex());
    *network = std::make_unique<Server_Network>(stored.path.data());
  }
  if ((*network)->Load_Ok()) return true;
  context.Fail(protocol::kErrNotLoaded, " (" + Printable(stored.name.c_str()) + ": " +
                                            Printable_Reason((*network)->Load_Error().c_str()) + ")");
  return false;
}

// Adds `count` vectors of `width` doubles to the reply's field `name`: one double per item, or packed, one
// vector per item.
void Add_Values(BMessage* reply, const char* name, const std::vector<double>& values, int width, int32 count,
                bool packed) {
  if (!packed) {
    reply->AddDoubles(name, values.data(), int32(size_t(count) * size_t(width)));
    return;
  }
  for (int32 k = 0; k < count; ++k) {
    reply->AddData(name, B_DOUBLE_TYPE, values.data() + size_t(k) * size_t(width), ssize_t(width) * 8, false);
  }
}

}  // namespace

int32 Serve_Think(RequestContext& context) {
  const BMessage& request = context.Request();
  protocol::ThinkRequest fields;
  protocol::Read_Think_Request(request, &fields);
  const int32 generation = fields.generation;

  StoredNetwork stored;
  const Status found = context.Parts().store->Find(context.Signature().c_str(), generation, &stored);
  if (found.Is_Volume_Refused()) return context.Fail(protocol::kErrThinkSetVolume);
  if (found.Is_Query_Not_Started()) return context.Fail(protocol::kErrFetchQuery);
  if (found.Is_Not_Found()) {
    return context.Fail(protocol::kErrEntryNotFound, " (generation " + std::to_string(generation) + ")");
  }
  if (found.Is_IO_Error()) {
    return context.Fail(protocol::kErrNotLoaded, " (" + Printable_Reason(found.Text().c_str()) + ")");
  }
  if (found.Is_Corruption()) {
    return context.Fail(std::string(protocol::kErrOutOfService) + ": " + Printable_Reason(found.Text().c_str()),
                        " (generation " + std::to_string(generation) + ")");
  }
  if (!found.Ok()) return context.Fail(protocol::kErrNetworkFileNotFound);

  // The memory of the loaded network, the request held while it runs and the reply is weighed against the
  // budget before the load. A cached network's shape is the one at the start of its file.
  type_code type = 0;
  int32 schemes = 0;
  if (request.GetInfo(protocol::kInputValues, &type, &schemes) != B_OK) schemes = 0;
  std::shared_ptr<const Flat_Network> flat = context.Parts().think_cache->Find(stored.id);
  const int64 network_needed = flat != nullptr ? Think_Memory_Estimate(flat->Layer_Sizes(), schemes)
                                               : Think_Memory_Estimate_For_File(stored.path, schemes);
  const int64 needed = network_needed + Message_Memory_Estimate(request);
  MemoryReservation memory;
  std::string refusal;
  if (!memory.Acquire(context.Parts().budget, MemoryUse::kThink, needed, &refusal)) {
    return context.Fail(refusal);
  }

  // A file the flat reader refuses is loaded as an object network, whose loader gives the reason.
  std::unique_ptr<Server_Network> network;
  if (flat == nullptr) flat = context.Parts().think_cache->Find_Or_Load(stored);
  if (flat == nullptr && !Load_Object_Network(context, stored, &network)) return -1;
  const int n_in = flat != nullptr ? flat->Inputs() : network->Recup_NombreNeur_Dans_Couche(0);
  const int n_out =
      flat != nullptr ? flat->Outputs() : network->Recup_NombreNeur_Dans_Couche(network->Recup_Nombre_Couche() - 1);

  // Every scheme item is checked before any is run (its NaN or infinite inputs would give NaN outputs).
  std::string error;
  if (!protocol::Read_Think_Inputs(request, n_in, &fields, &error)) return context.Fail(error);
  const int32 count = fields.scheme_count;

  // The schemes run on the flat network; those whose outputs hold a NaN run again on the object network,
  // whose operand order decides which NaN comes out.
  std::vector<double> outputs(size_t(count) * size_t(n_out));
  std::vector<int> object_runs;
  if (flat != nullptr) {
    flat->Run_Many(fields.inputs.data(), count, outputs.data(), Think_Threads(), &object_runs);
    if (!object_runs.empty() && !Load_Object_Network(context, stored, &network)) return -1;
  } else {
    for (int32 k = 0; k < count; ++k) object_runs.push_back(k);
  }
  for (int k : object_runs) {
    Configuration pattern(n_in, n_out, k + 1, fields.inputs.data() + size_t(k) * size_t(n_in));
    network->MAJ_Valeur(&pattern);
    network->Run(0);
    for (int j = 0; j < n_out; ++j) outputs[size_t(k) * size_t(n_out) + size_t(j)] = network->Recup_Valeur(j);
  }

  BMessage reply(protocol::kThinkReply);
  Add_Values(&reply, protocol::kYouSend, fields.inputs, n_in, count, fields.packed);
  Add_Values(&reply, protocol::kIThink, outputs, n_out, count, fields.packed);
  reply.AddInt32(protocol::kNumberScheme, count);
  reply.AddInt32(protocol::kInputNeurons, n_in);
  reply.AddInt32(protocol::kOutputNeurons, n_out);
  if (fields.with_file) reply.AddString(protocol::kFile, stored.file.c_str());
  const status_t sent = context.Client().Send(&reply);
  const std::string done = std::to_string(count) + " schemes on generation " + std::to_string(generation);
  if (sent == B_MESSAGE_TOO_LARGE) {
    context.Log().Finish(std::string("error \"") + protocol::kErrReplyTooLarge + "\" for " + done);
  } else {
    context.Log().Finish("OK, " + done + Delivery(sent));
  }
  return sent == B_MESSAGE_TOO_LARGE ? -1 : 0;
}
