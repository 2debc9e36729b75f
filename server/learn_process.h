// LearnProcess: the thread function that serves one learn request ('less').
//
// It checks the request (protocol/learn_request.h), builds the patterns and a network of the requested shape
// with random weights, trains it (server/training_loop.h) within the request's "max_passes" and the server's
// time bound, saves it atomically, makes it the client's newest network (server/network_store.h) and replies
// 'leok' with "LearningResult" "OK", "passes" and "unlearned", or 'boko' with the text of the first failure.
// While training it may send progress messages 'lepr' (the request's "progress_interval"). Every reply goes
// to the client application found by the request's "signature_app"; a request without one gets none.
//
// Ownership: the argument is a heap BMessage, the request copy, which the worker owns and deletes.
// Thread rules: runs on a thread of its own beside the message loop and other workers. Seeding the random
// generator and building the network happen under Random_Mutex(), so a seeded request draws the same
// weights whatever else runs; the store update is serialised per client (server/network_store.h).
// No exception leaves the function.
#pragma once

#include <string>

#include "platform/support_defs.h"

// Returns 0 after the learn reply, -1 on every failure (with or without an error reply).
int32 LearnProcess(void* request);
