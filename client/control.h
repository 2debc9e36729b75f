// `cogniflux cancel` and `cogniflux status`: the control requests 'cncl' and 'stat' (protocol/control_requests.h).
//
// Each returns the exit status as the other subcommands do (client/commands.h): 0 on the server's answer,
// 1 on a failure with one line on standard error. Main thread.
#pragma once

#include <optional>
#include <string>

#include "client/commands.h"
#include "platform/message.h"

namespace client {

struct CancelOptions {
  RequestOptions request;
  std::optional<std::string> token;  // only the learn with this request token; every learn of the signature without
};

struct StatusOptions {
  RequestOptions request;
  bool json = false;  // print the server's JSON object as it came
};

// Stops the signature's learns at the end of their current pattern; prints "cancelled: N".
int Run_Cancel(const CancelOptions& options);

// Prints the server's version, uptime, data directory, queues and every running learn.
int Run_Status(const StatusOptions& options);

// The status text of `cogniflux status` for the JSON object of a 'stok' reply; false with *error when the
// text is no JSON object of the expected shape.
bool Format_Status(const std::string& json, std::string* text, std::string* error);

}  // namespace client
