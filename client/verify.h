// `cogniflux verify [-g G] DATA`: asks the server to train a stored network again from its lineage on DATA
// (VerifyNetwork, docs/dbus-api.md) and prints whether the same network file came out.
//
// DATA is read as `cogniflux evaluate` reads it, mapped as the network's annotations say (as its learn mapped
// it), so that the server finds the digest its learn recorded. Main thread only.
#pragma once

#include "client/commands.h"

namespace client {

// Prints "identical: FILE, N passes" and returns 0, or "different: FILE at POSITION" with the link and its two
// weights when a weight differs, and returns 1; every refusal (data of another digest, a network that cannot
// be verified) is printed as the server said it and returns 1. Takes the think's options, settled by
// Settle_Bias_Input.
int Run_Verify(const ThinkOptions& options);

}  // namespace client
