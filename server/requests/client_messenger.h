// ClientMessenger: how a worker sends its replies to the client application of one request.
//
// It is aimed, once, at the primary owner of the client signature's bus name, and before every send it makes
// sure that application still runs: when it does not, nothing is sent. Both come from the process's record of
// owners (BMessenger::ForPrimaryOwner), which the server's message loop keeps right, so a reply to a client
// whose owner has not changed costs no question to the bus; after a change the bus is asked, as without it. Every message sent carries the request's "request_token" when the
// request had one. A reply that would pass the bus's message size limit is not sent; the client gets the
// error reply "Reply too large" in its place. The worker reply of a request with a token (whatever Send or
// Send_Error sent, not what SendTracked sent) is kept in the server's RequestLedger when the messenger is
// given one, so that a repeat of the request gets it too.
//
// A request that came on a direct line (platform/direct_line.h) is answered on that line instead, whoever owns
// the signature's name now: the line leads to the process that asked for it. A client that has closed its
// line does not run for this purpose; one that does not read its line for kLineSendTimeout has it shut down,
// with that reason (BDirectLine::ShutdownReason) for the log of the line's end.
//
// A request made from a typed call (BMessage::ReceivedFrom) is answered as that call instead
// (server/requests/typed_calls.h): its final reply becomes the call's results or D-Bus error; progress reports
// are not sent, but set the properties of a Learn's job (server/requests/learn_jobs.h).
//
// A ClientMessenger belongs to the worker thread that made it (sends go out on that thread's connection).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/direct_line.h"
#include "platform/message.h"
#include "platform/messenger.h"

class BBusCall;
class RequestLedger;
struct ServerParts;

class ClientMessenger {
 public:
  // `request_token` may be null (no token). Both strings are copied. `line` is the request's direct line
  // (BMessage::ReceivedOn), null for a request from the bus. `ledger` (may be null: nothing kept) must
  // outlive the messenger.
  ClientMessenger(const char* signature, const char* request_token, std::shared_ptr<BDirectLine> line = nullptr,
                  RequestLedger* ledger = nullptr);
  ClientMessenger(const ClientMessenger&) = delete;
  ClientMessenger& operator=(const ClientMessenger&) = delete;

  // From now on every reply answers `call` (null: none), the typed call the request was made from; `parts`
  // (may be null) as Answer_Typed_Call takes them.
  void Answer_Call(std::shared_ptr<BBusCall> call, ServerParts* parts);

  // Adds the token to `message` and sends it. B_OK when sent; B_BAD_TEAM_ID when the client does not run
  // (nothing sent); B_MESSAGE_TOO_LARGE when the message was too large (then "Reply too large" was sent in
  // its place); another status when the bus refused the send.
  status_t Send(BMessage* message);
  // Sends the error reply 'boko' with `text` in "CognfluxErr".
  status_t Send_Error(const char* text);
  // Adds the token and sends `message` so that `delivery` learns when the client has handled it
  // (BMessenger::SendTracked). B_BUSY when the client has not yet handled the last one (nothing sent); else as
  // Send, except that a message too large is not replaced. On a line the message is only sent, and
  // `delivery` is left as it was.
  status_t Send_Tracked(BMessage* message, BDelivery* delivery);

 private:
  // Adds the token; false when the client does not run.
  bool Prepare(BMessage* message);
  status_t Send_Now(BMessage* message);

  static constexpr bigtime_t kLineSendTimeout = 10'000'000;

  std::string signature_;
  std::shared_ptr<BDirectLine> line_;    // set: every message goes there
  std::shared_ptr<BBusCall> call_;       // set: every reply answers it
  ServerParts* parts_ = nullptr;
  std::optional<BMessenger> messenger_;  // empty when no application ran under the signature
  std::optional<std::string> token_;
  RequestLedger* const ledger_;
};

// The "request_token" of a request, or null when it has none (or one that is not a string).
const char* Request_Token(const BMessage& request);
