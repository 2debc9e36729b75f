// `cogniflux wait`: returns once the server answers, so that a script can start the server in the
// background and use it at once.
//
// The server answers when its typed name (org.cogniflux.Cogniflux1) is on the session bus and it gives its
// Version property; until then the question is asked again every 50 ms. Nothing starts the server. Main
// thread.
#pragma once

#include "client/commands.h"

namespace client {

// The wait's bound when --timeout is not given, in seconds.
inline constexpr double kDefaultWaitSeconds = 30;

// Returns 0 as soon as the server answers; 1 with one line on standard error when it has not answered by
// the options' timeout (or kDefaultWaitSeconds), 2 for a signature that cannot serve.
int Run_Wait(const RequestOptions& options);

}  // namespace client
