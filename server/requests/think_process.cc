/*
 * Runs a client's input vectors through one of its stored networks and replies with the outputs.
 * Serve_Think drives the steps in a fixed order: choose the network reference, find it in the
 * store, reserve memory, load it, check the inputs against its input layer, run, reply. A
 * NetworkToRun carries the results from step to step and holds the reservation and the network
 * until the reply is sent. A step that returns false has already reported the failure through the
 * context, so its caller just stops.
 */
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
#include "server/requests/chosen_network.h"
#include "server/requests/client_messenger.h"
#include "server/requests/request_context.h"
#include "server/store/network_store.h"
#include "server/work/network_cache.h"

// Integer halving, then the bounds: 1 core gives 0 and so 1 thread, 6 cores give 3, 32 cores give
// 16 and so 8.
int Think_Threads() { return std::clamp(Processor_Cores() / 2, 1, 8); }

// On a refusal *network still holds the object that failed to load, so a caller must stop at false
// and not test the pointer instead.
bool Load_Object_Network(RequestContext& context, const StoredNetwork& stored,
                         std::unique_ptr<Server_Network>* network) {
  {
    // Held for the construction alone; the failure text is made and sent after the lock is
    // released.
    std::lock_guard<std::mutex> lock(Random_Mutex());
    *network = std::make_unique<Server_Network>(stored.path.data());
  }
  if ((*network)->Load_Ok()) return true;
  context.Fail(protocol::kErrNotLoaded, " (" + Printable(stored.name.c_str()) + ": " +
                                            Printable_Reason((*network)->Load_Error().c_str()) + ")");
  return false;
}

bool Chosen_Network(RequestContext& context, const protocol::Defaulted<int32>& generation,
                    const std::optional<std::string>& network_id, const std::optional<std::string>& network_name,
                    NetworkReference* reference) {
  std::string refusal;
  // Decided from the request's fields alone; the store is not asked until Find_Network_To_Run.
  if (Choose_Network(generation, network_id, network_name, reference, &refusal)) return true;
  context.Fail(refusal);
  return false;
}

bool Find_Network_To_Run(RequestContext& context, const NetworkReference& reference, StoredNetwork* stored) {
  const Status found = Find_Chosen(*context.Parts().store, context.Signature(), reference, stored);
  if (found.Ok()) return true;
  // A generation is described by the reference itself, while a missing id or name is explained by
  // the text of the store's status.
  const bool by_generation = reference.kind == NetworkReference::Kind::kGeneration;
  const std::string which = " (" + reference.Describe() + ")";
  // The first matching test picks the client's text, so the order matters: the not-found test for
  // generations must precede the general one, which would otherwise catch both.
  if (found.Is_Volume_Refused()) {
    context.Fail(protocol::kErrThinkSetVolume);
  } else if (found.Is_Query_Not_Started()) {
    context.Fail(protocol::kErrFetchQuery);
  } else if (found.Is_Busy()) {
    context.Fail(std::string(protocol::kErrServerBusy) + ": " + found.Text());
  } else if (found.Is_Not_Found() && by_generation) {
    context.Fail(protocol::kErrEntryNotFound, which);
  } else if (found.Is_Not_Found()) {
    context.Fail_Because(protocol::kErrEntryNotFound, Printable_Reason(found.Text().c_str()));
  } else if (found.Is_IO_Error()) {
    context.Fail(protocol::kErrNotLoaded, " (" + Printable_Reason(found.Text().c_str()) + ")");
  } else if (found.Is_Corruption()) {
    context.Fail(std::string(protocol::kErrOutOfService) + ": " + Printable_Reason(found.Text().c_str()), which);
  } else if (!by_generation) {
    context.Fail_Because(protocol::kErrFetchQuery, Printable_Reason(found.Text().c_str()));
  } else {
    context.Fail(protocol::kErrNetworkFileNotFound);
  }
  return false;
}

bool Load_To_Run(RequestContext& context, const StoredNetwork& stored, int32 schemes, MemoryReservation* memory,
                 std::shared_ptr<const Flat_Network>* flat, std::unique_ptr<Server_Network>* network) {
  // The memory of the loaded network, the request held while it runs and the reply is weighed against the
  // budget before the load. A cached network's shape is the one at the start of its file.
  *flat = context.Parts().think_cache->Find(stored.id);
  // A cached network gives its layer sizes directly, so the file is read for its shape only on a
  // cache miss.
  const int64 network_needed = *flat != nullptr ? Think_Memory_Estimate((*flat)->Layer_Sizes(), schemes)
                                                : Think_Memory_Estimate_For_File(stored.path, schemes);
  const int64 needed = network_needed + Message_Memory_Estimate(context.Request());
  std::string refusal;
  // Comes before any load, so a think that is refused here has not yet taken the memory of a
  // network. The reservation belongs to the caller and must outlive the run.
  if (!memory->Acquire(context.Parts().budget, MemoryUse::kThink, needed, &refusal)) {
    context.Fail(refusal);
    return false;
  }
  // A file the flat reader refuses is loaded as an object network, whose loader gives the reason.
  if (*flat == nullptr) *flat = context.Parts().think_cache->Find_Or_Load(stored);
  // On success with a flat network *network stays null; without one the object network is loaded.
  // A caller can rely on at least one of the two.
  return *flat != nullptr || Load_Object_Network(context, stored, network);
}

bool Prepare_To_Run(RequestContext& context, const NetworkReference& reference, NetworkToRun* run) {
  if (!Find_Network_To_Run(context, reference, &run->stored)) return false;
  type_code type = 0;
  int32 items = 0;
  // The item count stands in for the number of schemes, because the memory is weighed before the
  // inputs are read. A missing field counts as zero items here and is left for the later reading
  // of the inputs to judge.
  if (context.Request().GetInfo(protocol::kInputValues, &type, &items) != B_OK) items = 0;
  if (!Load_To_Run(context, run->stored, items, &run->memory, &run->flat, &run->network)) return false;
  Server_Network* network = run->network.get();
  // `network` is null whenever the flat network is there, so it may be used only in the other arm
  // of each choice.
  run->inputs = run->flat != nullptr ? run->flat->Inputs() : network->Recup_NombreNeur_Dans_Couche(0);
  run->outputs = run->flat != nullptr ? run->flat->Outputs()
                                      : network->Recup_NombreNeur_Dans_Couche(network->Recup_Nombre_Couche() - 1);
  return true;
}

bool Run_Schemes(RequestContext& context, const StoredNetwork& stored, const Flat_Network* flat,
                 std::unique_ptr<Server_Network>* network, const double* inputs, int32 count, int n_in, int n_out,
                 std::vector<double>* outputs) {
  // The schemes run on the flat network; those whose outputs hold a NaN run again on the object network,
  // whose operand order decides which NaN comes out.
  outputs->assign(size_t(count) * size_t(n_out), 0.0);
  std::vector<int> object_runs;
  if (flat != nullptr) {
    flat->Run_Many(inputs, count, outputs->data(), Think_Threads(), &object_runs);
    // The object network is loaded only when some scheme has to run again and no earlier step has
    // loaded it.
    if (!object_runs.empty() && *network == nullptr && !Load_Object_Network(context, stored, network)) return false;
  } else {
    // Without a flat network every scheme, 0 to count - 1, goes through the loop below.
    for (int32 k = 0; k < count; ++k) object_runs.push_back(k);
  }
  for (int k : object_runs) {
    // Pattern numbers start at 1 while k starts at 0. With n_in = 3, scheme k = 2 becomes pattern
    // 3 and reads its inputs from offset 6.
    Configuration pattern(n_in, n_out, k + 1, inputs + size_t(k) * size_t(n_in));
    (*network)->MAJ_Valeur(&pattern);
    (*network)->Run(0);
    // Overwrites just this scheme's slots, so the flat results of the others stay: with n_out = 2,
    // scheme 2 fills outputs 4 and 5.
    for (int j = 0; j < n_out; ++j) (*outputs)[size_t(k) * size_t(n_out) + size_t(j)] = (*network)->Recup_Valeur(j);
  }
  return true;
}

namespace {

// Adds `count` vectors of `width` doubles to the reply's field `name`: one double per item, or packed, one
// vector per item.
void Add_Values(BMessage* reply, const char* name, const std::vector<double>& values, int width, int32 count,
                bool packed) {
  if (!packed) {
    // For 3 vectors of width 2 this adds 6 items of one double; the packed form below adds 3 items
    // of 16 bytes.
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
  NetworkReference reference;
  if (!Chosen_Network(context, fields.generation, fields.network_id, fields.network_name, &reference)) return -1;

  NetworkToRun run;
  if (!Prepare_To_Run(context, reference, &run)) return -1;
  const int n_in = run.inputs;
  const int n_out = run.outputs;

  // Every scheme item is checked before any is run (its NaN or infinite inputs would give NaN outputs).
  std::string error;
  // Possible only now, since splitting the values into schemes needs the width of the loaded
  // network's input layer.
  if (!protocol::Read_Think_Inputs(request, n_in, &fields, &error)) return context.Fail(error);
  const int32 count = fields.scheme_count;

  std::vector<double> outputs;
  if (!Run_Schemes(context, run.stored, run.flat.get(), &run.network, fields.inputs.data(), count, n_in, n_out,
                   &outputs)) {
    return -1;
  }

  BMessage reply(protocol::kThinkReply);
  // The inputs go back beside the outputs in the same form, packed or not, so item k of one field
  // belongs with item k of the other when packed.
  Add_Values(&reply, protocol::kYouSend, fields.inputs, n_in, count, fields.packed);
  Add_Values(&reply, protocol::kIThink, outputs, n_out, count, fields.packed);
  reply.AddInt32(protocol::kNumberScheme, count);
  reply.AddInt32(protocol::kInputNeurons, n_in);
  reply.AddInt32(protocol::kOutputNeurons, n_out);
  if (fields.with_file) reply.AddString(protocol::kFile, run.stored.file.c_str());
  const status_t sent = context.Client().Send(&reply);
  const std::string done = std::to_string(count) + " schemes on " + reference.Describe();
  // A reply too large to send counts as a failed request. Other send results are added to the log
  // record by Delivery, and the think still counts as served.
  if (sent == B_MESSAGE_TOO_LARGE) {
    context.Log().Finish(std::string("error \"") + protocol::kErrReplyTooLarge + "\" for " + done);
  } else {
    context.Log().Finish("OK, " + done + Delivery(sent));
  }
  return sent == B_MESSAGE_TOO_LARGE ? -1 : 0;
}
