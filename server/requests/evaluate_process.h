// Serve_Evaluate: serves one evaluate request ('eval'), the row "evaluate" of the request table
// (server/requests/request_table.h), from a think worker. The request's fields and reply are in protocol/
// (protocol/evaluate_request.h, protocol/replies.h); docs/protocol.md describes them.
//
// It goes the think's way (server/requests/think_process.h): it finds the client's network of the requested
// generation, weighs the memory of running the labelled rows against the budget, takes the network's flat
// form from the think cache, checks the rows against the network's input and output layers and runs every
// row as a think would (the same outputs, bit for bit). From those outputs and the rows' targets it computes
// the figures (backprop/evaluation.h) and replies 'evok': the rows and their mean squared error, and, when
// the targets are classes, the accuracy, the log-loss, the class count and the confusion matrix (row by row:
// the true class, then the network's). An evaluate request never changes the store.
//
// Thread rules: runs on a think worker's thread, as a think does. No exception leaves the function.
#pragma once

#include "platform/support_defs.h"
#include "server/requests/request_context.h"

// Returns 0 after the evaluate reply, -1 on every failure.
int32 Serve_Evaluate(RequestContext& context);
