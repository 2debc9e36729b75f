// What the subcommands of `cogniflux` share: complaining on standard error, joining the bus under the
// client signature, and the exchange of a request with the server's later reply. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "client/client_app.h"
#include "client/commands.h"
#include "platform/message.h"

namespace client {

inline constexpr int kFailure = 1;
inline constexpr int kUsage = 2;

// Writes "cogniflux: TEXT" to standard error and returns `status`.
int Complain(const std::string& text, int status = kFailure);

// Why a request found no server, as the user is told.
std::string Not_Running();

// Joins the bus under the options' signature; on failure complains, sets *failure to the exit status and
// returns null.
std::unique_ptr<ClientApp> Join(const RequestOptions& options, int* failure);

// Returns 0 when the server runs, starting it through the bus (its service file) when it is installed;
// otherwise complains and returns 1.
int Reach_Server(bigtime_t deadline);

// Sends `request` (a pool request carrying `token`) and waits for its reply, starting the server through the
// bus when it is installed and waiting for the signature's name when another client holds it; returns 0
// with *reply, or complains and returns 1.
int Exchange(const RequestOptions& options, double default_timeout, const BMessage& request, const std::string& token,
             ClientApp::ProgressCallback on_progress, BMessage* reply);

// Prints the text of an error reply ("the server answered: ...") and returns 1.
int Server_Error(const BMessage& reply);

}  // namespace client
