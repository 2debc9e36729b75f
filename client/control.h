// `cogniflux cancel` and `cogniflux status`: CancelLearns and the server object's properties on the typed
// interface, and where it has no counterpart the envelope's control requests 'cncl' (a cancel by token) and
// 'stat' (the uptime, data directory, direct lines and running learns; protocol/control_requests.h).
//
// Each returns the exit status as the other subcommands do (client/commands.h): 0 on the server's answer,
// 1 on a failure with one line on standard error. Main thread.
#pragma once

#include <cstdint>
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

// The server object's properties on the typed interface that status prints. Its RunningLearns is not among
// them: the count printed is that of the running learns the envelope's status lists, so that the two agree.
struct TypedStatus {
  std::string version;
  std::string store;  // the file store's directory, or the shared store's address
  std::uint32_t waiting_learns = 0;
  std::uint32_t waiting_thinks = 0;
};

// The status text of `cogniflux status` for the JSON object of a 'stok' reply and, when given, the typed
// properties (the version, the store and the queues from there); false with *error when the text is no JSON
// object of the expected shape.
bool Format_Status(const std::string& json, std::string* text, std::string* error, const TypedStatus* typed = nullptr);

}  // namespace client
