// Serve_Think: serves one think request ('thin'), the row "think" of the request table
// (server/requests/request_table.h), from a think worker or a direct line. The request's fields, its reply
// and their texts are in protocol/ (protocol/think_request.h, protocol/protocol.h); docs/protocol.md
// describes them.
//
// It finds the client's network of the requested generation (server/store/network_store.h), weighs the
// think's memory estimate (from the network's shape at the start of its file, server/base/memory_estimate.h)
// against the server's budget (refused at once when it can never fit, else it waits until it fits), takes the
// network's flat form from the think cache (server/work/network_cache.h: loaded from its file on a miss),
// checks the inputs against the network's input layer, runs the network once per item (a scheme; many
// schemes on a few threads) and replies with the outputs, or refuses with the text of the first failure. The
// outputs are bit for bit those of the object network's Run: a file the flat reader refuses, and a scheme
// whose outputs hold a NaN, go to the object network loaded as before. A think request never changes the
// store.
//
// Thread rules: runs on a think worker's thread (server/work/worker_pool.h) or a line's reader; the flat load
// takes no lock of its own beyond the cache's; an object load takes Random_Mutex(), since building the network
// before its file replaces the weights draws from the shared generator. No exception leaves the function.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backprop/cogniflux_network.h"
#include "backprop/flat_network.h"
#include "platform/support_defs.h"
#include "protocol/message_description.h"
#include "server/base/memory_budget.h"
#include "server/requests/request_context.h"
#include "server/store/network_store.h"

// Returns 0 after the think reply, -1 on every failure.
int32 Serve_Think(RequestContext& context);

// The steps of a think, shared with the evaluate request (server/requests/evaluate_process.h). Each that
// returns false has sent the failure reply.
//
// The client's network of `reference` into *stored; a store that cannot find it gives the think's texts.
bool Find_Network_To_Run(RequestContext& context, const NetworkReference& reference, StoredNetwork* stored);
// Weighs the memory of running `schemes` items of the request on `stored` (into *memory), then takes its flat
// form from the think cache (*flat), or loads its object network (*network) when the flat reader refuses it.
bool Load_To_Run(RequestContext& context, const StoredNetwork& stored, int32 schemes, MemoryReservation* memory,
                 std::shared_ptr<const Flat_Network>* flat, std::unique_ptr<Server_Network>* network);
// The network a think or an evaluate runs on, once found, weighed and loaded.
struct NetworkToRun {
  StoredNetwork stored;
  MemoryReservation memory;
  std::shared_ptr<const Flat_Network> flat;  // null when the flat reader refused the file
  std::unique_ptr<Server_Network> network;   // the object network, loaded when needed
  int inputs = 0;                            // the sizes of its input and output layers
  int outputs = 0;
};
// Find_Network_To_Run and Load_To_Run for the request's "input_values" items, and the layers' sizes.
bool Prepare_To_Run(RequestContext& context, const NetworkReference& reference, NetworkToRun* run);
// The network the request's fields name (server/requests/chosen_network.h). False, the request failed with
// "Request refused: ..." naming them, when it names more than one.
bool Chosen_Network(RequestContext& context, const protocol::Defaulted<int32>& generation,
                    const std::optional<std::string>& network_id, const std::optional<std::string>& network_name,
                    NetworkReference* reference);
// Runs `count` schemes of `n_in` inputs on `flat` (the object network for those whose outputs hold a NaN,
// loaded into *network when it is not yet) or, without `flat`, on *network: *outputs gets count x n_out.
bool Run_Schemes(RequestContext& context, const StoredNetwork& stored, const Flat_Network* flat,
                 std::unique_ptr<Server_Network>* network, const double* inputs, int32 count, int n_in, int n_out,
                 std::vector<double>* outputs);
// The threads one think's schemes may run on: half the cores, at most 8, so that several thinks at once
// still share the machine.
int Think_Threads();
// Loads the object network of `stored` as every think once did. Building it before its file replaces the
// weights draws from the shared generator, hence the lock.
bool Load_Object_Network(RequestContext& context, const StoredNetwork& stored,
                         std::unique_ptr<Server_Network>* network);
