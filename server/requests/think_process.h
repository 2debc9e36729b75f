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

#include "platform/support_defs.h"
#include "server/requests/request_context.h"

// Returns 0 after the think reply, -1 on every failure.
int32 Serve_Think(RequestContext& context);
