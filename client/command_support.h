// What the subcommands of `cogniflux` share: complaining on standard error, and deadlines. Main thread only.
#pragma once

#include <string>

#include "client/commands.h"
#include "platform/message.h"
#include "platform/support_defs.h"

namespace client {

inline constexpr int kFailure = 1;
inline constexpr int kUsage = 2;

// Writes "cogniflux: TEXT" to standard error and returns `status`.
int Complain(const std::string& text, int status = kFailure);

// Why a request found no server, as the user is told.
std::string Not_Running();

// Prints the text of an error reply ("the server answered: ...") and returns 1.
int Server_Error(const BMessage& reply);

// The time `seconds` from now as a system_time() deadline; B_INFINITE_TIMEOUT for seconds <= 0.
bigtime_t Deadline_After(double seconds);

// Microseconds left until `deadline` (never negative); B_INFINITE_TIMEOUT for no deadline.
bigtime_t Time_Left(bigtime_t deadline);

}  // namespace client
