#include "client/learn_job.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>

#include "client/command_support.h"
#include "platform/os.h"
#include "protocol/cogniflux1_interface.h"

namespace client {
namespace {

constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr bigtime_t kServerCheckPeriod = 500'000;  // how often the wait asks whether the server still runs
// How long a missing server is given before the client gives up: the job's Finished may still be on the way
// when the server's name has already left the bus.
constexpr bigtime_t kServerGoneGrace = 500'000;
constexpr bigtime_t kAnswerWait = 30'000'000;  // Learn and Cancel answer at once; a hung server is not waited for
// The jobs' path, below which every job lies.
constexpr const char* kJobsNamespace = "/org/cogniflux/Cogniflux1/learn";

// SIGINT and SIGTERM, blocked and read from a descriptor while the learn is followed; the mask comes back as
// it was at the end.
class QuitSignals {
 public:
  QuitSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~QuitSignals() {
    if (fd_ >= 0) close(fd_);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  int Fd() const { return fd_; }
  // How many signals arrived since the last look.
  int Take() {
    int count = 0;
    signalfd_siginfo info;
    while (fd_ >= 0 && read(fd_, &info, sizeof info) == ssize_t(sizeof info)) ++count;
    return count;
  }

 private:
  sigset_t set_;
  sigset_t previous_;
  int fd_ = -1;
};

// What the watch has seen of the jobs, for the one job once its path is known.
struct JobSignals {
  std::vector<BBusSignal> seen;  // until the path is known, and then only the job's
  std::string path;
};

void Take_Changes(const BBusValue& changed, JobProgress* progress, bool* has_pass) {
  BBusValue value;
  if (changed.FindValue("Pass", &value) == B_OK && value.GetUInt32(&progress->pass) == B_OK) *has_pass = true;
  if (changed.FindValue("Learned", &value) == B_OK) value.GetUInt32(&progress->learned);
  if (changed.FindValue("Patterns", &value) == B_OK) value.GetUInt32(&progress->patterns);
  if (changed.FindValue("Seconds", &value) == B_OK) value.GetDouble(&progress->seconds);
  double error = 0;
  if (changed.FindValue("Error", &value) == B_OK && value.GetDouble(&error) == B_OK) progress->error = error;
}

// Calls the job's Cancel: true when the server took it.
bool Cancel_Job(TypedServer& server, const std::string& path) {
  BBusAnswer answer;
  return server.Proxy().Call(protocol::kCognifluxBusName, path.c_str(), protocol::kLearnInterface, "Cancel", {},
                             kAnswerWait, &answer) == B_OK &&
         !answer.IsError();
}

}  // namespace

int Follow_Learn(TypedServer& server, const std::vector<BBusValue>& arguments, bigtime_t deadline,
                 const std::function<void(const JobProgress&)>& on_progress, BBusValue* result) {
  QuitSignals signals;
  // The watch stays with the connection: it shares what it sees with this wait.
  auto shared = std::make_shared<JobSignals>();
  JobSignals& job = *shared;
  BBusProxy& proxy = server.Proxy();
  const status_t watched = proxy.Watch(
      {.sender = protocol::kCognifluxBusName, .path = "", .path_namespace = kJobsNamespace, .interface = "",
       .member = ""},
      [shared](const BBusSignal& signal) {
        if (shared->path.empty() || signal.path == shared->path) shared->seen.push_back(signal);
      });
  if (watched != B_OK) return Complain("cannot watch the server's learn jobs on the bus");

  std::vector<BBusValue> answer;
  // The learn's answer is its job, at once; its wait is bounded even without a deadline.
  const bigtime_t answer_deadline = std::min(deadline, system_time() + kAnswerWait);
  if (int failure = server.Call("Learn", arguments, answer_deadline, &answer)) return failure;
  if (answer.size() != 1 || answer[0].GetString(&job.path) != B_OK) {
    return Complain("the server answered the learn without its job");
  }
  std::erase_if(job.seen, [&job](const BBusSignal& signal) { return signal.path != job.path; });

  JobProgress progress;
  BBusAnswer property;
  if (proxy.GetProperty(protocol::kCognifluxBusName, job.path.c_str(), protocol::kLearnInterface, "Patterns",
                        kAnswerWait, &property) == B_OK &&
      !property.IsError()) {
    property.values[0].GetUInt32(&progress.patterns);
  }
  // A learn that ended before the watch saw anything has its Finished on the way: the watch was there first.
  if (proxy.GetProperty(protocol::kCognifluxBusName, job.path.c_str(), protocol::kLearnInterface, "State",
                        kAnswerWait, &property) == B_OK &&
      property.IsError()) {
    return Complain("the server's learn job went before it ended: " + property.error_message);
  }

  bigtime_t next_server_check = system_time() + kServerCheckPeriod;
  bigtime_t server_missing_since = -1;
  bigtime_t cancel_deadline = -1;  // after an interrupt: when to stop waiting for the cancelled learn
  size_t handled = 0;
  for (;;) {
    for (; handled < job.seen.size(); ++handled) {
      const BBusSignal& signal = job.seen[handled];
      if (signal.interface == protocol::kLearnInterface && signal.member == "Finished" &&
          !signal.arguments.empty()) {
        *result = signal.arguments[0];
        return 0;
      }
      if (signal.interface == kPropertiesInterface && signal.member == "PropertiesChanged" &&
          signal.arguments.size() >= 2) {
        bool has_pass = false;
        Take_Changes(signal.arguments[1], &progress, &has_pass);
        if (has_pass && progress.pass > 0 && on_progress) on_progress(progress);
      }
    }
    if (int arrived = signals.Take()) {
      if (cancel_deadline >= 0) return Complain("interrupted again before the cancelled training ended");
      if (!Cancel_Job(server, job.path)) {
        return Complain("interrupted; the server did not take the cancel of the training");
      }
      cancel_deadline = system_time() + kCancelGrace;
      std::cerr << "cogniflux: cancelling the training; interrupt again to stop waiting" << std::endl;
      if (arrived > 1) return Complain("interrupted again before the cancelled training ended");
    }
    const bigtime_t now = system_time();
    if (cancel_deadline >= 0 && now >= cancel_deadline) {
      return Complain("the server did not end the cancelled training in time");
    }
    if (deadline != B_INFINITE_TIMEOUT && now >= deadline) {
      return Complain("no reply from the server in time (--timeout)");
    }
    if (now >= next_server_check) {
      next_server_check = now + kServerCheckPeriod;
      if (server.Running()) {
        server_missing_since = -1;
      } else if (server_missing_since < 0) {
        server_missing_since = now;
      } else if (now - server_missing_since >= kServerGoneGrace) {
        return Complain("the server quit before it replied");
      }
    }
    bigtime_t wait = std::min<bigtime_t>(next_server_check - now, kServerCheckPeriod);
    if (deadline != B_INFINITE_TIMEOUT) wait = std::min(wait, deadline - now);
    if (cancel_deadline >= 0) wait = std::min(wait, cancel_deadline - now);
    if (proxy.Wait(std::max<bigtime_t>(wait, 1'000), signals.Fd()) == B_BUS_ERROR) {
      return Complain("the connection to the bus ended before the server replied");
    }
  }
}

}  // namespace client
