// Serve_Verify: serves one verify request ('vrfy'), the row "verify" of the request table
// (server/requests/request_table.h), on a learn worker as a learn is served: docs/protocol.md describes it.
//
// A verify names a stored network ("generation", 0 the newest) and carries the data it was trained on
// ("input_values", "output_values", as an evaluate request has them: protocol/evaluate_request.h). The data's
// digest must be the lineage's (server/work/data_digest.h), else it is refused naming both, before any
// training. The network is then trained again from its lineage, its seed and every training field it
// records, as an ordinary learn (server/requests/learn_process.h: the same memory budget, registry of running
// learns, cancel and bounds), bounded by the lineage's passes, and nothing is stored. 'vrok' says whether the
// new file is byte for byte the stored one and, if not, where they first differ
// (server/work/network_comparison.h). A network whose lineage cannot train it again (imported without
// its lineage, trained before lineage was kept, or with validation patterns of its own, which the request
// does not carry) is refused with "Network cannot be verified: ...".
//
// Thread rules: those of Serve_Learn.
#pragma once

#include "platform/support_defs.h"
#include "server/requests/request_context.h"

// Returns 0 after the verify reply, -1 on every failure (with an error reply).
int32 Serve_Verify(RequestContext& context);
