// Serve_Think: serves one think request ('thin'), the row "think" of the request table (server/requests/request_table.h).
//
// It finds the client's network of the requested "generation" (0 when missing) with the think query
// (server/store/network_store.h), weighs the think's memory estimate (from the network's shape at the start of its
// file, server/base/memory_estimate.h) against the server's budget (refused with "Network too large: ..." when it can
// never fit, else it waits until it fits), takes the network's flat form from the think cache
// (server/work/network_cache.h: loaded from its file on a miss), checks the request's "input_values" against the
// network's input layer, runs the network once per item (a scheme; many schemes on a few threads) and replies
// 'thok' with "YouSend", "IThink" (one double per item, or with "packed" one vector per item),
// "Number_Scheme", "Input_Neurons" and "Output_Neurons", or 'boko' with the text of the first failure. The
// outputs are bit for bit those of the object network's Run: a file the flat reader refuses, and a scheme
// whose outputs hold a NaN, go to the object network loaded as before. A think request never changes the
// store.
//
// Thread rules: runs on a think worker's thread (server/work/worker_pool.h); the flat load takes no lock of its own
// beyond the cache's; an object load takes Random_Mutex(), since building the network before its file
// replaces the weights draws from the shared generator. No exception leaves the function.
#pragma once

#include "platform/support_defs.h"
#include "server/requests/request_context.h"

// Returns 0 after the think reply, -1 on every failure.
int32 Serve_Think(RequestContext& context);
