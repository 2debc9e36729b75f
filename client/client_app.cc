#include "client/client_app.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include "platform/errors.h"
#include "platform/os.h"
#include "protocol/protocol.h"

namespace client {
namespace {

constexpr bigtime_t kPulse = 50'000;               // how often the loop looks at the clock
constexpr bigtime_t kServerCheckPeriod = 500'000;  // how often it asks whether the server still runs
// How long a missing server is given before the client gives up: its last reply may still be on the way
// to the loop when its name has already left the bus.
constexpr bigtime_t kServerGoneGrace = 500'000;
constexpr bigtime_t kAcknowledgementWait = 30'000'000;

bool Is_Final_Reply(uint32 what) {
  return what == protocol::kLearnReply || what == protocol::kThinkReply || what == protocol::kEvaluateReply ||
         what == protocol::kErrorReply;
}

}  // namespace

bool Is_Relayed_Request(uint32 what) {
  return what == protocol::kCancelRequest || what == protocol::kListNetworks || what == protocol::kExportNetwork ||
         what == protocol::kImportNetwork || what == protocol::kRemoveNetwork;
}

bigtime_t Deadline_After(double seconds) {
  if (seconds <= 0) return B_INFINITE_TIMEOUT;
  return system_time() + static_cast<bigtime_t>(seconds * 1e6);
}

bigtime_t Time_Left(bigtime_t deadline) {
  if (deadline == B_INFINITE_TIMEOUT) return B_INFINITE_TIMEOUT;
  return std::max<bigtime_t>(0, deadline - system_time());
}

ClientApp::ClientApp(const char* signature, status_t* error) : BApplication(signature, error) {}

bool ClientApp::Server_Running() {
  BMessenger server(protocol::kServerSignature);
  return server.IsValid();
}

ClientApp::Outcome ClientApp::Exchange(const BMessage& request, const std::string& token, bigtime_t deadline,
                                       ProgressCallback on_progress, BMessage* reply, std::string* error) {
  request_ = request;
  token_ = token;
  deadline_ = deadline;
  on_progress_ = std::move(on_progress);
  finished_ = false;
  acknowledged_ = false;
  cancel_deadline_ = -1;
  outcome_ = Outcome::kInterrupted;
  error_ = "interrupted";
  Run();
  if (outcome_ == Outcome::kReply) {
    *reply = reply_;
  } else {
    *error = error_;
  }
  return outcome_;
}

void ClientApp::Finish(Outcome outcome, const std::string& error) {
  if (finished_) return;
  finished_ = true;
  outcome_ = outcome;
  error_ = error;
  Quit();
}

void ClientApp::ReadyToRun() {
  BMessenger server(protocol::kServerSignature);
  if (!server.IsValid()) {
    Finish(Outcome::kNotRunning, "the server is not running");
    return;
  }
  // The acknowledgement comes from the server's message loop at once; its wait is bounded even without a
  // deadline so that a server that hangs cannot hold the client forever.
  bigtime_t wait = std::min(Time_Left(deadline_), kAcknowledgementWait);
  BMessage acknowledgement;
  // SIGINT and SIGTERM wait until the acknowledgement is in: one that broke off the wait would leave a
  // request that the server has taken (a learn that trains on) without its token's cancel.
  sigset_t quit_signals;
  sigset_t previous;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit_signals, &previous);
  status_t status = server.SendMessage(&request_, &acknowledgement, wait, wait);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (status == B_TIMED_OUT) {
    Finish(Outcome::kTimedOut, "the server did not acknowledge the request in time");
    return;
  }
  if (status == B_MESSAGE_TOO_LARGE) {
    Finish(Outcome::kSendFailed, "the request is too large for one bus message (" +
                                     std::to_string(request_.WireSize() >> 20) + " MiB): send fewer patterns");
    return;
  }
  if (status != B_OK) {
    Finish(Outcome::kSendFailed, std::string("the request could not be sent: ") + strerror_status(status));
    return;
  }
  if (acknowledgement.what != protocol::kAcknowledgement) {
    Finish(Outcome::kSendFailed, "the server did not acknowledge the request");
    return;
  }
  acknowledged_ = true;
  next_server_check_ = system_time() + kServerCheckPeriod;
  SetPulseRate(kPulse);
}

void ClientApp::Relay(BMessage* message) {
  BMessenger server(protocol::kServerSignature);
  BMessage answer;
  status_t status = server.SendMessage(message, &answer, kLoopAnswerWait, kLoopAnswerWait);
  if (status != B_OK) {
    answer = BMessage(protocol::kErrorReply);
    const std::string text = std::string("the request could not be passed on to the server: ") + strerror_status(status);
    answer.AddString(protocol::kCognfluxErr, text.c_str());
  }
  message->SendReply(&answer);
}

void ClientApp::MessageReceived(BMessage* message) {
  if (Is_Relayed_Request(message->what) && message->IsSourceWaiting()) {
    Relay(message);
    return;
  }
  if (finished_) return;
  const char* token = nullptr;
  if (message->FindString(protocol::kRequestToken, &token) != B_OK || token_ != token) return;
  if (message->what == protocol::kLearnProgress) {
    if (on_progress_) on_progress_(*message);
    return;
  }
  if (Is_Final_Reply(message->what)) {
    reply_ = *message;
    Finish(Outcome::kReply, "");
  }
}

bool ClientApp::Send_Cancel() {
  BMessage cancel(protocol::kCancelRequest);
  cancel.AddString(protocol::kSignatureApp, Signature());
  cancel.AddString(protocol::kRequestToken, token_.c_str());
  BMessenger server(protocol::kServerSignature);
  BMessage answer;
  return server.SendMessage(&cancel, &answer, kLoopAnswerWait, kLoopAnswerWait) == B_OK &&
         answer.what == protocol::kCancelReply;
}

bool ClientApp::QuitRequested() {
  // The first interrupt of a learn the server has taken cancels it, and the loop goes on until the
  // server's answer; the learn stores nothing then.
  if (!finished_ && acknowledged_ && cancel_deadline_ < 0 && request_.what == protocol::kLearnRequest) {
    if (!Send_Cancel()) {
      Finish(Outcome::kInterrupted, "interrupted; the server did not take the cancel of the training");
      return true;
    }
    cancel_deadline_ = system_time() + kCancelGrace;
    std::cerr << "cogniflux: cancelling the training; interrupt again to stop waiting" << std::endl;
    return false;
  }
  Finish(Outcome::kInterrupted, cancel_deadline_ < 0 ? "interrupted before the server replied"
                                                     : "interrupted again before the cancelled training ended");
  return true;
}

void ClientApp::Pulse() {
  if (finished_) return;
  const bigtime_t now = system_time();
  if (cancel_deadline_ >= 0 && now >= cancel_deadline_) {
    Finish(Outcome::kInterrupted, "the server did not end the cancelled training in time");
    return;
  }
  if (deadline_ != B_INFINITE_TIMEOUT && now >= deadline_) {
    Finish(Outcome::kTimedOut, "no reply from the server in time (--timeout)");
    return;
  }
  if (now < next_server_check_) return;
  next_server_check_ = now + kServerCheckPeriod;
  if (Server_Running()) {
    server_missing_since_ = -1;
  } else if (server_missing_since_ < 0) {
    server_missing_since_ = now;
  } else if (now - server_missing_since_ >= kServerGoneGrace) {
    Finish(Outcome::kServerGone, "the server quit before it replied");
  }
}

}  // namespace client
