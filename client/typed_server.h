// TypedServer: how `cogniflux` reaches the server, through its typed interface (protocol/cogniflux1_interface.h,
// docs/dbus-api.md) on a plain bus connection (platform/bus_proxy.h) that owns no name and exports nothing.
//
// Opening checks the --as signature and joins the session bus; reaching starts the server through the bus
// (activation of org.cogniflux.Cogniflux1, by its service file) when it is installed and not running. A call
// of the server object's methods gives its results, or says what went wrong as every subcommand says it: the
// message of the server's typed error is the server's own text, printed "the server answered: TEXT". From
// Open on, SIGINT and SIGTERM end the process with "interrupted before the server replied" and exit status 1
// (a learn's wait takes them itself, client/learn_job.h). Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/commands.h"
#include "platform/application.h"
#include "platform/bus_proxy.h"
#include "platform/bus_value.h"

namespace client {

class TypedServer {
 public:
  // Joins the bus for the options' application; on failure complains (exit status 2 for a signature that
  // cannot name an application, 1 for no bus), sets *failure and returns null.
  static std::unique_ptr<TypedServer> Open(const RequestOptions& options, int* failure);
  // Open, then Reach before `deadline`: the server, running; or null with *failure the exit status after
  // complaining.
  static std::unique_ptr<TypedServer> Reached(const RequestOptions& options, bigtime_t deadline, int* failure);
  // Reached before the options' timeout (or `default_timeout` seconds), which *deadline gets.
  static std::unique_ptr<TypedServer> Reached_Within(const RequestOptions& options, double default_timeout,
                                                     bigtime_t* deadline, int* failure);

  const std::string& Application() const { return application_; }
  BBusProxy& Proxy() { return proxy_; }

  // True when the server's typed name is owned on the bus now.
  bool Running();
  // True when the server runs, or is starting (it owns its signature's name already) and takes its typed
  // name before `deadline` (or a few seconds).
  bool Started(bigtime_t deadline);
  // Returns 0 when the server runs, starting it through the bus when it is installed; otherwise complains
  // and returns 1.
  int Reach(bigtime_t deadline);

  // Calls `member` of the server object and waits until `deadline` (a system_time(); B_INFINITE_TIMEOUT for
  // none). 0 with *results; or complains, `purpose` (when given) before the complaint, and returns 1. A call
  // whose answer is the work itself (a think) that times out is said to have had no reply in time.
  enum class Awaited { kAnswer, kReply };
  int Call(const char* member, const std::vector<BBusValue>& arguments, bigtime_t deadline,
           std::vector<BBusValue>* results, const std::string& purpose = std::string(),
           Awaited awaited = Awaited::kAnswer);
  // The call itself, for a caller that reads an error answer of its own: as BBusProxy::Call. A server started
  // with --owner-only serves only the process that owns the application's bus name: refused for that, the
  // client takes the name when no other process holds it (keeping it until the end) and calls once more.
  status_t Ask(const char* member, const std::vector<BBusValue>& arguments, bigtime_t deadline, BBusAnswer* answer,
               std::string* why);

 private:
  TypedServer() = default;

  BBusProxy proxy_;
  std::string application_;
  // The application's bus name, taken for the rest of the run when a server started with --owner-only
  // refuses a call because this process does not own it (null until then).
  std::unique_ptr<BApplication> owner_;
};

// Joins the bus, reaches the server and calls `member`, waiting at most the options' timeout (or
// `default_timeout` seconds). 0 with *results, or the exit status after complaining (`purpose`, when given,
// before the complaint of the call itself).
int Ask_Server(const RequestOptions& options, double default_timeout, const char* member,
               const std::vector<BBusValue>& arguments, std::vector<BBusValue>* results,
               const std::string& purpose = std::string());

// What the user is told of an error answer of the server: "the server answered: TEXT" for the interface's
// own errors (TEXT the server's), "the server is not running..." when the name has no owner, else the
// error's name and text.
std::string Typed_Error_Text(const BBusAnswer& answer);

// The complaint of a call that got no answer: the timeout, a call too large for the bus, or the status.
std::string Unanswered_Text(status_t status, const std::string& why);

}  // namespace client
