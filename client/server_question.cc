#include "client/server_question.h"

#include <algorithm>

#include "client/command_support.h"
#include "client/replies.h"
#include "platform/errors.h"
#include "platform/messenger.h"
#include "protocol/protocol.h"

namespace client {
namespace {

// How long a process that holds the signature's name is given to pass a request on; a process that does
// not pass it on answers B_NO_REPLY at once.
constexpr bigtime_t kRelayWait = 5'000'000;

}  // namespace

int Ask_Server(const RequestOptions& options, double default_timeout, bool owner_only, BMessage* request,
               BMessage* reply, const std::string& purpose) {
  auto Complain = [&purpose](const std::string& text) {
    return client::Complain(purpose.empty() ? text : purpose + ": " + text);
  };
  const double seconds = options.timeout_seconds > 0 ? options.timeout_seconds : default_timeout;
  const bigtime_t deadline = Deadline_After(seconds);
  int failure = kFailure;
  std::unique_ptr<ClientApp> app = Join(options, &failure);
  if (!app) return failure;
  if (Reach_Server(deadline) != 0) return kFailure;
  status_t status = B_ERROR;
  bool sent = false;
  if (owner_only && !app->IsPrimary()) {
    BMessenger owner(options.signature.c_str());
    const bigtime_t wait = std::min(Time_Left(deadline), kRelayWait);
    status = owner.SendMessage(request, reply, wait, wait);
    // The holder may have left between the question and the send, or be no client that passes requests on.
    sent = status == B_OK && reply->what != B_NO_REPLY;
    if (!sent && !app->IsPrimary()) {
      return Complain("another process holds the name of " + options.signature +
                      " and did not pass the request on to the server" +
                      (status == B_OK ? std::string() : std::string(": ") + strerror_status(status)));
    }
  }
  if (!sent) {
    BMessenger server(protocol::kServerSignature);
    const bigtime_t wait = std::min(Time_Left(deadline), kLoopAnswerWait);
    status = server.SendMessage(request, reply, wait, wait);
  }
  if (status == B_TIMED_OUT) return Complain("no answer from the server in time (--timeout)");
  if (status != B_OK) return Complain(std::string("the request could not be sent: ") + strerror_status(status));
  if (reply->what == protocol::kErrorReply) return Complain("the server answered: " + Error_Reply_Text(*reply));
  return 0;
}

}  // namespace client
