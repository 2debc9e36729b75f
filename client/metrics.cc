/*
 * Fetches one property over the bus and prints it as text, with one deadline covering both
 * reaching the server and reading from it. Each failure ends the command before anything is
 * written to standard output.
 */
#include "client/metrics.h"

#include <iostream>
#include <memory>

#include "client/command_support.h"
#include "client/typed_server.h"
#include "protocol/cogniflux1_interface.h"
#include "protocol/metrics.h"

namespace client {

int Run_Metrics(double timeout_seconds) {
  RequestOptions options;
  options.timeout_seconds = timeout_seconds;
  const bigtime_t deadline = Deadline_After(timeout_seconds);
  int failure = kFailure;
  std::unique_ptr<TypedServer> server = TypedServer::Reached(options, deadline, &failure);
  if (!server) return failure;
  BBusAnswer answer;
  // The read gets only the time that is left: of a 10 second limit, 4 spent on reaching the server
  // leave about 6.
  const status_t asked = server->Proxy().GetProperty(protocol::kCognifluxBusName, protocol::kCognifluxPath,
                                                     protocol::kCognifluxInterface, "Metrics", Time_Left(deadline),
                                                     &answer);
  if (asked != B_OK) return Complain("cannot read the server's metrics: " + Unanswered_Text(asked, ""));
  if (answer.IsError()) return Complain("cannot read the server's metrics: " + Typed_Error_Text(answer));
  if (answer.values.size() != 1 || answer.values[0].Signature() != "a{sv}") {
    return Complain("the server's Metrics property is not an a{sv}");
  }
  std::cout << protocol::Metrics_Text(answer.values[0]);
  return 0;
}

}  // namespace client
