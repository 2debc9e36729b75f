/*
 * Polls until the server answers a property read or the deadline passes. It opens the connection
 * without the reaching step, because that step would start the server. A missing name, a failed
 * read and an error answer all lead to another round, while a failure to open ends the wait at
 * once.
 */
#include "client/server_wait.h"

#include <algorithm>
#include <memory>

#include "client/command_support.h"
#include "client/number_format.h"
#include "client/typed_server.h"
#include "platform/os.h"
#include "protocol/cogniflux1_interface.h"

namespace client {
namespace {

constexpr bigtime_t kPollInterval = 50'000;
constexpr bigtime_t kQuestionWait = 1'000'000;  // a server busy starting up may take a moment to answer

}  // namespace

int Run_Wait(const RequestOptions& options) {
  const double seconds = options.timeout_seconds > 0 ? options.timeout_seconds : kDefaultWaitSeconds;
  const bigtime_t deadline = Deadline_After(seconds);
  int failure = kFailure;
  std::unique_ptr<TypedServer> server = TypedServer::Open(options, &failure);
  if (!server) return failure;
  bool seen = false;  // the server's typed name was on the bus
  for (;;) {
    if (server->Running()) {
      seen = true;
      // Capped so that one unanswered read cannot use up the whole wait: with 30 s left it gets
      // 1,000,000, with 0.2 s left 200,000.
      const bigtime_t wait = std::max<bigtime_t>(1, std::min(Time_Left(deadline), kQuestionWait));
      BBusAnswer answer;
      if (server->Proxy().GetProperty(protocol::kCognifluxBusName, protocol::kCognifluxPath,
                                      protocol::kCognifluxInterface, "Version", wait, &answer) == B_OK &&
          !answer.IsError()) {
        return 0;
      }
    }
    // Tested after the question, so even a tiny timeout looks for the server once.
    if (Time_Left(deadline) == 0) {
      const std::string within = "no answer within " + Format_Number(seconds) + " s: ";
      return Complain(within + (seen ? std::string("the server is on the bus but does not answer") : Not_Running()));
    }
    snooze(std::min(kPollInterval, Time_Left(deadline)));
  }
}

}  // namespace client
