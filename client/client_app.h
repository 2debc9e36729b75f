// ClientApp: the application object of `cogniflux`, which sends one request to the server and waits for
// the reply addressed to it.
//
// The server acknowledges a request at once ('rslt') and sends its real reply later, as a new message to
// the application registered under the request's "signature_app". ClientApp therefore registers under the
// client signature (BApplication), and Exchange sends the request from its message loop and runs the loop
// until a reply carrying the request's "request_token" arrives. Messages with another token (late replies
// to an earlier request under the same signature) or none are ignored. Progress reports ('lepr') with the
// token go to a callback on the loop thread.
//
// Exchange also ends the loop when the deadline passes, when the server's name leaves the bus before it
// replied, and on SIGINT or SIGTERM (which the platform turns into a quit request). A learn is not simply
// left on a first SIGINT or SIGTERM: the loop sends a cancel request ('cncl') for its token and waits up to
// kCancelGrace for the server's answer to the learn ('boko' "Training cancelled"); a second signal, or a
// server that does not take the cancel, ends the loop at once.
//
// While it runs, the loop also passes on the owner-only requests that another `cogniflux` process of the
// same signature sends it (Is_Relayed_Request): the server answers those only to the process that owns the
// signature's name, which is this one while it holds the name. The answer goes back to the sender as the
// reply. One ClientApp per process, used from the thread that made it.
#pragma once

#include <functional>
#include <string>

#include "platform/application.h"
#include "platform/message.h"
#include "platform/messenger.h"

namespace client {

class ClientApp : public BApplication {
 public:
  using ProgressCallback = std::function<void(const BMessage& progress)>;

  // How long an interrupted learn waits for the server's answer after its cancel request.
  static constexpr bigtime_t kCancelGrace = 5'000'000;

  enum class Outcome { kReply, kNotRunning, kTimedOut, kServerGone, kInterrupted, kSendFailed };

  ClientApp(const char* signature, status_t* error);

  // Sends `request` (which carries `token`) to the server and waits until `deadline` (a system_time();
  // B_INFINITE_TIMEOUT for none). On kReply, *reply is the reply; otherwise *error says what happened.
  Outcome Exchange(const BMessage& request, const std::string& token, bigtime_t deadline, ProgressCallback on_progress,
                   BMessage* reply, std::string* error);

  // True when the server's name is owned on the bus now.
  static bool Server_Running();

  void ReadyToRun() override;
  void MessageReceived(BMessage* message) override;
  bool QuitRequested() override;
  void Pulse() override;

 private:
  void Finish(Outcome outcome, const std::string& error);
  // Sends the cancel request for the running learn; true when the server took it.
  bool Send_Cancel();
  void Relay(BMessage* message);

  BMessage request_;
  std::string token_;
  bigtime_t deadline_ = B_INFINITE_TIMEOUT;
  ProgressCallback on_progress_;
  BMessage reply_;
  Outcome outcome_ = Outcome::kInterrupted;
  std::string error_;
  bool finished_ = false;
  bigtime_t next_server_check_ = 0;
  bigtime_t server_missing_since_ = -1;
  bool acknowledged_ = false;
  bigtime_t cancel_deadline_ = -1;  // after an interrupt: when to stop waiting for the cancelled learn
};

// True for the requests the server answers only to the owner of the signature's name, which a client that
// holds the name passes on for another process of the same signature.
bool Is_Relayed_Request(uint32 what);

// How long one synchronous answer of the server's message loop is waited for at most.
inline constexpr bigtime_t kLoopAnswerWait = 10'000'000;

// The time `seconds` from now as a system_time() deadline; B_INFINITE_TIMEOUT for seconds <= 0.
bigtime_t Deadline_After(double seconds);

// Microseconds left until `deadline` (never negative); B_INFINITE_TIMEOUT for no deadline.
bigtime_t Time_Left(bigtime_t deadline);

}  // namespace client
