// LearnJobs: the typed interface's learn jobs, one object /org/cogniflux/Cogniflux1/learn/N
// (org.cogniflux.Cogniflux1.Learn, protocol/cogniflux1_interface.h) for each learn started by Learn. A job
// follows its learn the way the learn's progress messages do: the call that made it carries it
// (BBusCall::Follower), the learn's progress reports set its properties (the reporter sends at most every
// protocol::kLearnChangesMilliseconds), and the handler's reply finishes it (server/requests/typed_calls.h).
// An ended job stays readable protocol::kLearnKeptSeconds, then Expire removes its object.
//
// Thread rules: Create and Expire on the loop thread, which owns the bus objects; a LearnJob's Start, Report
// and Finish on any thread. The jobs' objects are destroyed with the LearnJobs, on the loop thread or after
// the loop has ended, before the application.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "platform/bus_call.h"
#include "platform/bus_interface.h"
#include "platform/bus_object.h"
#include "platform/mutex.h"

class BApplication;
class LearnJobs;

class LearnJob : public BBusFollower, public std::enable_shared_from_this<LearnJob> {
 public:
  LearnJob(LearnJobs* jobs, std::string path, std::string application, std::string token);

  const std::string& Application() const { return application_; }
  // The request token its learn carries, by which Cancel finds it.
  const std::string& Token() const { return token_; }
  const std::string& Path() const { return path_; }
  bool Ended() const { return ended_.load() != 0; }

  // The learn is being served: State "running".
  void Start();
  // After a pass: Pass, Learned, Error and Seconds.
  void Report(uint32 pass, uint32 learned, double error, double seconds);
  // Ends the job once (a later call does nothing): State `state`, Finished(result); kept from now on for
  // protocol::kLearnKeptSeconds.
  void Finish(const char* state, BBusValue result);

 private:
  friend class LearnJobs;
  static void Cancel_Hook(BBusCall* call, void* job);
  void Set(const char* name, BBusValue value);

  LearnJobs* const jobs_;
  const std::string path_;
  const std::string application_;
  const std::string token_;
  std::unique_ptr<BBusObject> object_;  // made and destroyed on the loop thread
  std::atomic<bigtime_t> ended_{0};
};

class LearnJobs {
 public:
  // `cancel` admits a Cancel call of a job (the call's follower is the job) as a typed call.
  using CancelDoor = std::function<void(const std::shared_ptr<BBusCall>& call)>;
  LearnJobs(BApplication* app, CancelDoor cancel);
  ~LearnJobs();
  LearnJobs(const LearnJobs&) = delete;
  LearnJobs& operator=(const LearnJobs&) = delete;

  // A new published job "queued" for `application` with `patterns` patterns and its learn's `token`; null
  // (*why says why) when its object cannot be served.
  std::shared_ptr<LearnJob> Create(const std::string& application, uint32 patterns, const std::string& token,
                                   std::string* why);
  // The request token of the next job: unique in this server's life.
  std::string Next_Token() const;
  // Removes the jobs that ended protocol::kLearnKeptSeconds ago or more.
  void Expire();

 private:
  friend class LearnJob;
  BApplication* const app_;
  const CancelDoor cancel_;
  bus_interface_info interface_;  // kept as long as the objects that serve it
  uint64 last_ = 0;
  std::list<std::shared_ptr<LearnJob>> jobs_;
};
