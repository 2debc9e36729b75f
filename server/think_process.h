// ThinkProcess: the thread function that serves one think request ('thin').
//
// It finds the client's network of the requested "generation" (0 when missing) with the think query
// (server/network_store.h), weighs the think's memory estimate (from the network's shape at the start of its
// file, server/memory_estimate.h) against the server's budget (refused with "Network too large: ..." when it can
// never fit, else it waits until it fits), loads the network from its file, checks the request's "input_values"
// against the network's input layer, runs the network once per item (a scheme) and replies 'thok' with
// "YouSend", "IThink", "Number_Scheme", "Input_Neurons" and "Output_Neurons", or 'boko' with the text of the
// first failure. A think request never changes the store.
//
// Ownership: the argument is a heap BMessage, the request copy, which the worker owns and deletes.
// Thread rules: runs on a think worker's thread (server/worker_pool.h); loading takes Random_Mutex(), since
// building the network before its file replaces the weights draws from the shared generator. No exception leaves
// the function.
#pragma once

#include "platform/support_defs.h"

// Returns 0 after the think reply, 1 when the request has no "signature_app", -1 on every other failure.
int32 ThinkProcess(void* request);
