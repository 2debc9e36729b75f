// Serve_Learn: serves one learn request ('less'), the row "learn" of the request table
// (server/requests/request_table.h). The request's fields, its replies and their texts are in protocol/
// (protocol/learn_request.h, protocol/protocol.h); docs/protocol.md describes them.
//
// It reads the request and frees the message once its fields are read, weighs the learn's memory estimate on
// the trainer's arrays against the server's budget (server/base/memory_budget.h: refused at once when it can
// never fit, else it waits until it fits; a training that goes to the object path takes the objects' estimate
// more the same way before it builds them, and is refused, storing nothing, when the whole can never fit, or
// ends unconverged when its time bound comes while it waits),
// builds the patterns and a network of the requested shape with random weights, trains
// it (server/work/training_loop.h) within the request's bounds and the server's time bound, saves it
// atomically and makes it the client's newest network (server/store/network_store.h). A training that reaches
// its bound unconverged is refused, or stored when the request asks to keep it. The learn is in the registry
// of running learns (server/work/running_learns.h) from its start: a cancel or a quit stops it (a training
// learn at the end of the pattern it is training, a learn waiting for memory once it has the memory) and
// nothing is stored, even after a last pass that converged, unless the stop comes while the network is being
// stored. While training it may send progress messages. Every reply goes to the client application of the
// request's "signature_app" (server/requests/reply_route.h).
//
// Thread rules: runs on a learn worker's thread (server/work/worker_pool.h) beside the message loop and the
// other workers. Seeding the random generator and building the network happen under Random_Mutex(), so a seeded
// request draws the same weights whatever else runs; the store update is serialised per client
// (server/store/network_store.h). No exception leaves the function.
#pragma once

#include <string>

#include "platform/support_defs.h"
#include "protocol/learn_request.h"
#include "server/requests/request_context.h"
#include "server/store/lineage.h"
#include "server/work/running_learns.h"
#include "server/work/training_loop.h"

// Returns 0 after the learn reply, -1 on every failure (with or without an error reply).
int32 Serve_Learn(RequestContext& context);

// What a learn's training gave, before anything is stored: the network's file text and its lineage.
struct LearnedNetwork {
  std::string text;
  NetworkLineage lineage;
  TrainingResult trained;
  bool kept = false;  // unconverged, kept by "keep_unconverged"
};

// The training of a learn whose fields are read and checked, as Serve_Learn trains it (the memory budget, the
// seed, a warm start's network from the store, the validation, the bounds, progress and the stop of
// `running`); it stores nothing. True with *learned filled; false once it has answered the failure through
// `context` ('boko': too large, stopped, not converged, a warm start's network missing). Frees the patterns
// of `fields` once they are digested. `held_bytes` is what is held for the learn outside it while it runs (the
// received message of a typed call that waits for it, Call_Message_Memory_Estimate), charged with it.
// REQUIRES: the request's own checks are made (Read_Learn_Request).
bool Train_Learn(RequestContext& context, LearnRegistration& running, protocol::LearnRequest& fields,
                 int64 held_bytes, LearnedNetwork* learned);
