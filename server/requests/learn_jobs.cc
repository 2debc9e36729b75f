/*
 * Keeps a bus object for each learn started over the typed interface and lets it mirror the
 * learn's life. Create publishes the object as queued, Start and Report change its properties,
 * Finish sets the last state and emits the signal, and Expire later takes the object away. The end
 * time in `ended_` steers this: zero means the job is still open, and anything else stops further
 * changes and starts the time it is kept.
 */
#include "server/requests/learn_jobs.h"

#include "platform/errors.h"
#include "platform/os.h"
#include "protocol/cogniflux1_interface.h"

LearnJob::LearnJob(LearnJobs* jobs, std::string path, std::string application, std::string token)
    : jobs_(jobs), path_(std::move(path)), application_(std::move(application)), token_(std::move(token)) {}

// A job has no object before Create hands it over and after Expire drops it; a value set then is
// lost without an error.
void LearnJob::Set(const char* name, BBusValue value) {
  if (object_ != nullptr) object_->SetProperty(protocol::kLearnInterface, name, std::move(value));
}

void LearnJob::Start() {
  if (!Ended()) Set("State", BBusValue::String(protocol::kLearnRunning));
}

void LearnJob::Report(uint32 pass, uint32 learned, double error, double seconds) {
  if (Ended()) return;
  // One change of the four, so that no announcement gives a pass without its error.
  if (object_ != nullptr) {
    object_->SetProperties(protocol::kLearnInterface, {{"Pass", BBusValue::UInt32(pass)},
                                                       {"Learned", BBusValue::UInt32(learned)},
                                                       {"Error", BBusValue::Double(error)},
                                                       {"Seconds", BBusValue::Double(seconds)}});
  }
}

void LearnJob::Finish(const char* state, BBusValue result) {
  bigtime_t none = 0;
  // Only the call that changes zero to the end time goes on, so two threads finishing together
  // emit one signal. It comes before the properties, so that later reports are already turned
  // away.
  if (!ended_.compare_exchange_strong(none, system_time())) return;
  double seconds = 0;
  // Read before `result` is moved into the signal; a result without "seconds" leaves the last
  // reported value standing.
  if (result.FindDouble("seconds", &seconds) == B_OK) Set("Seconds", BBusValue::Double(seconds));
  Set("State", BBusValue::String(state));
  if (object_ != nullptr) object_->EmitSignal(protocol::kLearnInterface, "Finished", {std::move(result)});
}

// Defer lets the hook return before the call is answered. The follower is set before the door is
// called, since the door finds the job by it.
void LearnJob::Cancel_Hook(BBusCall* call, void* job) {
  LearnJob* self = static_cast<LearnJob*>(job);
  std::shared_ptr<BBusCall> deferred = call->Defer();
  deferred->SetFollower(self->shared_from_this());
  self->jobs_->cancel_(deferred);
}

LearnJobs::LearnJobs(BApplication* app, CancelDoor cancel)
    : app_(app), cancel_(std::move(cancel)), interface_(protocol::Learn_Interface(&LearnJob::Cancel_Hook)) {}

LearnJobs::~LearnJobs() = default;

// Does not advance the number: with `last_` at 4 it gives "cogniflux1-learn-5" until Create makes
// job 5, so take the token just before that Create.
std::string LearnJobs::Next_Token() const { return "cogniflux1-learn-" + std::to_string(last_ + 1); }

std::shared_ptr<LearnJob> LearnJobs::Create(const std::string& application, uint32 patterns,
                                           const std::string& token, std::string* why) {
  // The number is used up even when a later step fails, so no path is given out twice.
  const std::string path = protocol::kLearnPathPrefix + std::to_string(++last_);
  auto job = std::make_shared<LearnJob>(this, path, application, token);
  auto object = std::make_unique<BBusObject>(app_, path.c_str());
  status_t result = object->InitCheck();
  if (result == B_OK) result = object->AddInterface(&interface_, job.get(), why);
  const char* interface = protocol::kLearnInterface;
  if (result == B_OK) result = object->SetProperty(interface, "Application", BBusValue::String(application), why);
  if (result == B_OK) result = object->SetProperty(interface, "Patterns", BBusValue::UInt32(patterns), why);
  if (result == B_OK) result = object->SetProperty(interface, "State", BBusValue::String(protocol::kLearnQueued));
  // Published last, so that the object appears with its application, patterns and state already
  // set.
  if (result == B_OK) result = object->Publish();
  if (result != B_OK) {
    // Some steps report only a status; `why` must come in empty, or its old text would hide this
    // one.
    if (why != nullptr && why->empty()) *why = strerror_status(result);
    return nullptr;
  }
  job->object_ = std::move(object);
  jobs_.push_back(job);
  return job;
}

void LearnJobs::Expire() {
  const bigtime_t now = system_time();
  const bigtime_t kept = bigtime_t(protocol::kLearnKeptSeconds) * 1'000'000;
  for (auto job = jobs_.begin(); job != jobs_.end();) {
    const bigtime_t ended = (*job)->ended_.load();
    // The object is dropped explicitly because a call may still hold the job, which would
    // otherwise keep it on the bus and destroy it on another thread.
    if (ended != 0 && now - ended >= kept) {
      (*job)->object_.reset();
      job = jobs_.erase(job);
    } else {
      ++job;
    }
  }
}
