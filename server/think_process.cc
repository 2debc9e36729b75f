/*
 * Carries one think from request to reply as a chain of steps, each failure before the runs
 * returning at once through context.Fail. The store lookup yields the file's path, the path yields
 * the memory estimate, and only after the reservation is the network built. The inputs are checked
 * last because their row length is the loaded network's input layer. The schemes then run one
 * after another on that single network, and their values gather in one reply.
 */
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
#include "protocol/protocol.h"
#include "protocol/think_request.h"
#include "server/client_messenger.h"
#include "server/memory_budget.h"
#include "server/memory_estimate.h"
#include "server/network_store.h"
#include "server/request_context.h"
#include "server/request_log.h"
#include "server/request_table.h"
#include "server/status.h"

// Returns 0 once the reply went out, and also when sending failed for a reason other than its
// size.
int32 Serve_Think(RequestContext& context) {
  const BMessage& request = context.Request();
  protocol::ThinkRequest fields;
  // Leaves the input values for Read_Think_Inputs, which needs n_in.
  protocol::Read_Think_Request(request, &fields);
  const int32 generation = fields.generation;

  StoredNetwork stored;
  const Status found = Network_Store()->Find(context.Signature().c_str(), generation, &stored);
  if (found.Is_Volume_Refused()) return context.Fail(protocol::kErrThinkSetVolume);
  if (found.Is_Query_Not_Started()) return context.Fail(protocol::kErrFetchQuery);
  if (found.Is_Not_Found()) {
    return context.Fail(protocol::kErrEntryNotFound, " (generation " + std::to_string(generation) + ")");
  }
  if (found.Is_IO_Error()) {
    return context.Fail(protocol::kErrNotLoaded, " (" + Printable_Reason(found.Text().c_str()) + ")");
  }
  // Takes the failures that none of the tests above named, so it has to stay last.
  if (!found.Ok()) return context.Fail(protocol::kErrNetworkFileNotFound);

  // The memory of the loaded network, the request held while it runs and the reply is weighed against the
  // budget before the load.
  type_code type = 0;
  int32 schemes = 0;
  // Without that field the estimate counts no schemes; the request is not refused here, and
  // Read_Think_Inputs judges it later.
  if (request.GetInfo(protocol::kInputValues, &type, &schemes) != B_OK) schemes = 0;
  const int64 needed = Think_Memory_Estimate_For_File(stored.path, schemes) + Message_Memory_Estimate(request);
  // Declared before the network, so on every return the network is destroyed first.
  MemoryReservation memory;
  std::string refusal;
  if (!memory.Acquire(&Server_Memory_Budget(), MemoryUse::kThink, needed, &refusal)) {
    return context.Fail(refusal);
  }

  std::unique_ptr<Server_Network> network;
  {
    // Held for the construction alone, so the runs below do not keep other users of the generator
    // waiting.
    std::lock_guard<std::mutex> lock(Random_Mutex());
    network = std::make_unique<Server_Network>(stored.path.data());
  }
  if (!network->Load_Ok()) {
    return context.Fail(protocol::kErrNotLoaded, " (" + Printable(stored.name.c_str()) + ": " +
                                                     Printable_Reason(network->Load_Error().c_str()) + ")");
  }
  const int n_in = network->Recup_NombreNeur_Dans_Couche(0);
  const int n_out = network->Recup_NombreNeur_Dans_Couche(network->Recup_Nombre_Couche() - 1);

  // Every scheme item is checked before any is run (its NaN or infinite inputs would give NaN outputs).
  std::string error;
  if (!protocol::Read_Think_Inputs(request, n_in, &fields, &error)) return context.Fail(error);
  const int32 count = fields.scheme_count;

  BMessage reply(protocol::kThinkReply);
  for (int32 k = 0; k < count; ++k) {
    // Scheme k starts at k * n_in: with 3 inputs, scheme 2 starts at value 6 and is numbered 3.
    // The product is taken in size_t so that it cannot overflow 32 bits.
    Configuration pattern(n_in, n_out, int(k + 1), fields.inputs.data() + size_t(k) * size_t(n_in));
    network->MAJ_Valeur(&pattern);
    network->Run(0);
    // The values of all schemes follow each other without separators: 2 schemes of 3 inputs and 2
    // outputs give 6 and 4 values, which the sizes added below let the client split.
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
