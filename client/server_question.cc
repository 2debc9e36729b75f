/*
 * Sends one request to the server's message loop and turns the outcome into an exit status. The
 * typed connection comes first, just to make sure that the server runs; the request itself then
 * goes through a BMessenger. Both steps share one deadline fixed at the start, so time spent
 * reaching the server shortens the wait for the answer.
 */
#include "client/server_question.h"

#include <algorithm>
#include <memory>

#include "client/command_support.h"
#include "client/replies.h"
#include "client/typed_server.h"
#include "platform/application.h"
#include "platform/errors.h"
#include "platform/messenger.h"
#include "protocol/protocol.h"

namespace client {
namespace {

// How long one synchronous answer of the server's message loop is waited for at most.
constexpr bigtime_t kLoopAnswerWait = 10'000'000;

}  // namespace

int Ask_Envelope(const RequestOptions& options, double default_timeout, bool owner_only, BMessage* request,
                 BMessage* reply, const std::string& purpose) {
  auto Complain = [&purpose](const std::string& text) {
    return client::Complain(purpose.empty() ? text : purpose + ": " + text);
  };
  const double seconds = options.timeout_seconds > 0 ? options.timeout_seconds : default_timeout;
  const bigtime_t deadline = Deadline_After(seconds);
  int failure = kFailure;
  std::unique_ptr<TypedServer> server = TypedServer::Reached(options, deadline, &failure);
  if (!server) return failure;
  std::unique_ptr<BApplication> owner;
  if (owner_only) {
    status_t status = B_OK;
    // The object lives until the function returns, so the name stays held while the request is
    // sent and answered.
    owner = std::make_unique<BApplication>(options.signature.c_str(), &status);
    if (status == B_OK) status = owner->InitCheck();
    if (status != B_OK) {
      return Complain("cannot take the name of " + options.signature + ": " + strerror_status(status));
    }
    if (!owner->IsPrimary()) {
      return Complain("another process holds the name of " + options.signature +
                      ", which the server answers this request to");
    }
  }
  BMessenger envelope(protocol::kServerSignature);
  // At least 1 microsecond and at most 10 seconds: with 3 s left it is 3,000,000, with 60 s left
  // 10,000,000, and a used-up deadline still gives 1.
  const bigtime_t wait = std::max<bigtime_t>(1, std::min(Time_Left(deadline), kLoopAnswerWait));
  const status_t status = envelope.SendMessage(request, reply, wait, wait);
  if (status == B_TIMED_OUT) return Complain("no answer from the server in time (--timeout)");
  if (status != B_OK) return Complain(std::string("the request could not be sent: ") + strerror_status(status));
  if (reply->what == protocol::kErrorReply) return Complain("the server answered: " + Error_Reply_Text(*reply));
  return 0;
}

}  // namespace client
