// Serve_Learn: serves one learn request ('less'), the row "learn" of the request table (server/requests/request_table.h).
//
// It checks the request (protocol/learn_request.h) and frees the message once its fields are read, weighs the
// learn's memory estimate against the server's budget (server/base/memory_budget.h: refused with "Network too large:
// ..." when it can never fit, else it waits until it fits), builds the patterns and a network of the requested
// shape with random weights, trains it (server/work/training_loop.h) within the request's "max_passes" and the
// server's time bound, saves it atomically, makes it the client's newest network (server/store/network_store.h) and
// replies 'leok' with "LearningResult" "OK", "passes" and "unlearned", or 'boko' with the text of the first
// failure. A training that reaches its bound unconverged gets 'boko' "Training did not converge" with "passes"
// and "unlearned"; with the request's "keep_unconverged" it is stored instead, its lineage saying
// "stopped_at_bound", and answered 'leok' "Stopped at the bound" with the same figures. The learn is in the registry of running learns (server/work/running_learns.h) from its start: a cancel
// or a quit stops it (a training learn at the end of the pattern it is training, a learn waiting for memory
// once it has the memory) with 'boko' "Training cancelled" or "Server quitting", and nothing is stored, even
// after a last pass that converged, unless the stop comes while the network is being stored. While
// training it may send progress messages 'lepr' (the request's "progress_interval"). Every reply
// goes to the client application found by the request's "signature_app"; a request without one gets none.
//
// Thread rules: runs on a learn worker's thread (server/work/worker_pool.h) beside the message loop and the other
// workers. Seeding the random generator and building the network happen under Random_Mutex(), so a seeded
// request draws the same weights whatever else runs; the store update is serialised per client
// (server/store/network_store.h). No exception leaves the function.
#pragma once

#include <string>

#include "platform/support_defs.h"
#include "server/requests/request_context.h"

// Returns 0 after the learn reply, -1 on every failure (with or without an error reply).
int32 Serve_Learn(RequestContext& context);
