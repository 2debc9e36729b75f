/*
 * Builds the server in a fixed order, hands requests from the bus and from direct lines to one
 * Admission, and takes everything down again. Admitted work waits in a learn or a think queue
 * until a pool's worker passes it to Serve_Request, with parts_ as the shared view of store,
 * queues, budget and ledger. Pulse refreshes the published properties and the metrics. Shutdown
 * starts in QuitRequested, on the loop, and is finished by Stop_Workers, which stops the intake
 * before it closes the queues and waits for the pools.
 */
#include "server/cogniflux_app.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "platform/errors.h"
#include "platform/list.h"
#include "platform/roster.h"
#include "platform/volume.h"
#include "protocol/cogniflux1_interface.h"
#include "protocol/metrics.h"
#include "protocol/protocol.h"
#include "server/base/request_log.h"
#include "server/base/request_totals.h"
#include "server/base/server_limits.h"
#include "server/base/service_manager.h"
#include "server/base/status.h"
#include "server/requests/client_messenger.h"
#include "server/requests/request_table.h"
#include "server/store/make_store.h"
#include "server/store/settings_directory.h"
#include "server/store/store_reconciler.h"

// LearnProcess and ThinkProcess reach the server's parts through this pointer, so it must be set
// before either is called.
CognifluxApp* my_app = nullptr;
const char* const MY_SIG = protocol::kServerSignature;

namespace {

std::string Count(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What start-up did to the store, in plain sentences; nothing when there was nothing to do.
void Log_Reconciliation(const StoreReconciliation& done) {
  if (!done.catalogue_set_aside.empty()) {
    Log_Line("the catalogue was damaged (" + Printable(done.catalogue_damage.c_str()) + "); it was set aside as " +
             Printable(done.catalogue_set_aside.c_str(), 4096) + " and a new one was made from the network files",
             LogPriority::kWarning);
  } else if (done.catalogue_made && done.networks_placed > 0) {
    // A catalogue made for a store without networks is not worth a line: that is simply a new
    // store.
    Log_Line("there was no catalogue; a new one was made from the network files", LogPriority::kNotice);
  }
  if (done.temporaries_removed > 0) {
    Log_Line("removed " + Count(size_t(done.temporaries_removed), "leftover", "leftovers") + " of unfinished saves",
             LogPriority::kInfo);
  }
  for (const auto& [signature, count] : done.retagged) {
    Log_Line("re-tagged " + Count(size_t(count), "network", "networks") + " of \"" + Printable(signature.c_str()) +
             "\" from their sidecars",
             LogPriority::kNotice);
  }
  for (const std::string& conflict : done.conflicts) Log_Line(conflict, LogPriority::kWarning);
  if (done.sidecars_written > 0) {
    Log_Line("wrote " + Count(size_t(done.sidecars_written), "sidecar", "sidecars") +
             " for networks stored by an earlier version, keeping their generations", LogPriority::kInfo);
  }
  if (done.removals_finished > 0) {
    Log_Line("finished " + Count(size_t(done.removals_finished), "removal", "removals") +
             " of networks that a stop of the server had cut short", LogPriority::kInfo);
  }
  for (const std::string& moved : done.lost_and_found) {
    Log_Line("moved into lost+found: " + moved, LogPriority::kWarning);
  }
  for (const std::string& unplaced : done.unplaced) Log_Line(unplaced, LogPriority::kWarning);
  for (const std::string& unreadable : done.unreadable) {
    Log_Line("a network file that thinks cannot load: " + unreadable, LogPriority::kWarning);
  }
  for (const std::string& problem : done.problems) Log_Line("store start-up: " + problem, LogPriority::kError);
  Log_Line("the store holds " + Count(size_t(done.networks_placed), "network", "networks"));
}

// Where the networks are: the settings directory under the data directory, or the shared store's description.
std::string Store_Place(const std::string& data_dir, const NetworkStore& store) {
  // Only the shared store is asked for its own description; the local one is named by its path,
  // which is also the directory StoreUsageSampler is given.
  return server_limits.store_uri.empty() ? data_dir + "/home/config/settings/cogniflux" : store.Where();
}

}  // namespace

CognifluxApp::CognifluxApp(const std::string& data_dir)
    : BApplication(MY_SIG),
      data_dir_(data_dir),
      start_time_(system_time()),
      budget_(Mib_To_Bytes(server_limits.memory_budget_mib), server_limits.learn_share_percent),
      think_cache_(size_t(Mib_To_Bytes(server_limits.think_cache_mib))),
      ledger_(RequestLedger::Bounds{}, nullptr, &budget_) {
  if (InitCheck() != B_OK) {
    Log_Line(std::string("cannot register on the session bus: ") + strerror_status(InitCheck()), LogPriority::kError);
    return;  // main sees InitCheck() and ends
  }
  // The order matters: Start_Workers puts the prepared store into parts_, and the typed interface
  // publishes Metrics(), which reads the queues that Start_Workers makes. The first step that
  // fails ends the chain, having logged its reason and posted the quit, and started_ stays false.
  if (!Is_Only_Instance() || !Prepare_Store() || !Start_Workers() || !Serve_Typed_Interface() || !Serve_Metrics()) {
    return;
  }
  started_ = true;
  Log_Line("serving " + std::string(MY_SIG) + " with the " +
           (server_limits.store_uri.empty()
                ? "store in " + Printable(data_dir_.c_str(), 4096) + "/home/config/settings/cogniflux"
                : store_->Where()));
}

bool CognifluxApp::Is_Only_Instance() {
  // Another instance runs when the roster lists more than this one. The primary owner of the name stays,
  // so two servers started at the same moment never both quit.
  BList teams(20);
  // A roster that cannot be read counts as no other instance, so the start goes on.
  if (be_roster->GetAppList(MY_SIG, &teams) == B_OK && teams.CountItems() > 1 && !IsPrimary()) {
    const team_id other = team_id(reinterpret_cast<intptr_t>(teams.ItemAt(0)));
    Log_Line("another instance runs (process " + std::to_string(other) + "); quitting", LogPriority::kNotice);
    duplicate_ = true;
    PostMessage(B_QUIT_REQUESTED);
    return false;
  }
  return true;
}

bool CognifluxApp::Prepare_Store() {
  const status_t result = set_boot_volume_root(data_dir_.c_str());
  if (result != B_OK) {
    Log_Line("cannot use the data directory " + Printable(data_dir_.c_str(), 4096) + ": " + strerror_status(result),
             LogPriority::kError);
    PostMessage(B_QUIT_REQUESTED);
    return false;
  }
  std::unique_ptr<NetworkStore> store = Make_Network_Store();
  Tell_Service_Status("Reconciling the store in " + Store_Place(data_dir_, *store));
  // Set before Prepare, so that a reconciliation found necessary later has somewhere to report.
  // The callback captures nothing and so does not depend on this object's lifetime.
  store->On_Late_Reconciliation([](const StoreReconciliation& late) {
    Log_Line("a file changed in place while the server was stopped was found after start-up; the store was "
             "reconciled in full",
             LogPriority::kNotice);
    Log_Reconciliation(late);
  });
  StoreReconciliation done;
  const Status prepared = store->Prepare(&done);
  if (!prepared.Ok()) {
    const std::string under = server_limits.store_uri.empty() ? " under " + Printable(data_dir_.c_str(), 4096) : "";
    Log_Line("cannot prepare the " + store->Where() + under + ": " + prepared.Text(), LogPriority::kError);
    PostMessage(B_QUIT_REQUESTED);
    return false;
  }
  // Kept only once Prepare has succeeded: after a failed start store_ is still null, and
  // Note_Clean_Stop then marks nothing.
  store_ = std::move(store);
  // Only a local store has a directory to measure. With a shared store the sampler stays null, and
  // Metrics leaves out the network and byte figures instead of reporting zeros.
  if (server_limits.store_uri.empty()) store_usage_ = std::make_unique<StoreUsageSampler>(Store_Place(data_dir_, *store_));
  Log_Reconciliation(done);
  // One figure for all that start-up found or repaired. Re-tagging counts once per signature, not
  // per network, and a new catalogue adds one: 2 leftovers, 1 conflict and 5 networks re-tagged
  // for one signature, with a new catalogue, make 2 + 1 + 1 + 1 = 5.
  reconcile_findings_ = uint64(done.temporaries_removed + done.sidecars_written + done.removals_finished) +
                        done.retagged.size() + done.conflicts.size() + done.lost_and_found.size() +
                        done.unplaced.size() + done.unreadable.size() + done.problems.size() +
                        (done.catalogue_made || !done.catalogue_set_aside.empty() ? 1 : 0);
  ready_status_ = "Serving " + Count(size_t(done.networks_placed), "network", "networks") + " from the store in " +
                  Store_Place(data_dir_, *store_);
  return true;
}

// Makes the queues first, then admission and the lines that feed them, and last the pools that
// empty them. parts_ is not complete at the end: Serve_Typed_Interface adds typed_object and
// learn_jobs.
bool CognifluxApp::Start_Workers() {
  // Each queue gets the full bound, not a half of it, so together they may hold twice
  // --max-queued-mib.
  const int64 queued_bytes = server_limits.max_queued_mib * 1024 * 1024;
  learn_queue_ = std::make_unique<WorkQueue>(server_limits.max_queued, queued_bytes);
  think_queue_ = std::make_unique<WorkQueue>(server_limits.max_queued, queued_bytes);
  parts_.store = store_.get();
  parts_.learns = &learns_;
  parts_.think_cache = &think_cache_;
  parts_.budget = &budget_;
  parts_.ledger = &ledger_;
  parts_.learn_queue = learn_queue_.get();
  parts_.think_queue = think_queue_.get();
  parts_.facts.data_directory = data_dir_;
  parts_.facts.start_time = start_time_;
  // Looks at lines_ when it is called, not now, because the lines are made further down; until
  // then the answer is 0.
  parts_.facts.open_lines = [this] { return lines_ != nullptr ? lines_->Open_Count() : 0; };
  admission_ = std::make_unique<Admission>(&parts_, server_limits.owner_only);
  DirectLines::Bounds line_bounds;
  line_bounds.max_lines = server_limits.max_lines;
  line_bounds.max_per_process = server_limits.max_lines_per_process;
  // The options are in seconds and bigtime_t counts microseconds: 10 seconds become 10000000.
  line_bounds.frame_timeout = bigtime_t(server_limits.line_frame_seconds * 1e6);
  line_bounds.idle_timeout = bigtime_t(server_limits.line_idle_seconds * 1e6);
  lines_ = std::make_unique<DirectLines>(line_bounds, admission_.get());

  // Each request comes out of its queue with the row the admission queued it with (the learn pool serves the
  // learn's and the verify's rows, the think pool the think's and the evaluate's).
  const auto row = [](const void* tag) -> const RequestKind& { return *static_cast<const RequestKind*>(tag); };
  // The second callback claims the request's signature in learns_ under the request's token; one
  // without a signature claims nothing. The first callback always ends with Drop_Claim, so a claim
  // cannot stay behind when the request was answered early. The think pool changes no networks'
  // learns and needs no such pair.
  learn_pool_ = std::make_unique<WorkerPool>(
      "learn", learn_queue_.get(),
      [this, row](std::unique_ptr<BMessage> request, const void* tag) {
        Serve_Request(row(tag), std::move(request), parts_);
        learns_.Drop_Claim();  // a learn answered before it registered
      },
      [this](const BMessage& request) {
        const char* signature = nullptr;
        if (request.FindString(protocol::kSignatureApp, &signature) == B_OK) {
          learns_.Claim(signature, Request_Token(request));
        }
      });
  think_pool_ = std::make_unique<WorkerPool>(
      "think", think_queue_.get(),
      [this, row](std::unique_ptr<BMessage> request, const void* tag) {
        Serve_Request(row(tag), std::move(request), parts_);
      });
  const int32 learners = learn_pool_->Start(server_limits.learn_workers);
  const int32 thinkers = think_pool_->Start(server_limits.think_workers);
  // A pool smaller than asked for is accepted, and the log line below gives the real numbers.
  // Without a single worker, though, a queue would fill and never empty, so that ends the start.
  if (learners == 0 || thinkers == 0) {
    Log_Line("cannot start the workers", LogPriority::kError);
    PostMessage(B_QUIT_REQUESTED);
    return false;
  }
  Log_Line(std::to_string(learners) + " learn and " + std::to_string(thinkers) + " think workers, at most " +
           std::to_string(server_limits.max_queued) + " requests (" + std::to_string(server_limits.max_queued_mib) +
           " MiB) waiting for each, a memory budget of " + std::to_string(server_limits.memory_budget_mib) + " MiB");
  return true;
}

bool CognifluxApp::Serve_Typed_Interface() {
  protocol::CognifluxHooks hooks;
  // These calls share one hook because Admit_From_Call takes them all alike; open_line has its
  // own, since admission must also be given a way to open the line.
  hooks.think = hooks.evaluate = hooks.list_networks = hooks.describe_network = hooks.export_network =
      hooks.import_network = hooks.remove_network = hooks.cancel_learns = hooks.learn = hooks.learn_and_wait =
          hooks.verify_network = hooks.think_network = hooks.evaluate_network = hooks.verify_network_by =
              hooks.describe_network_by = hooks.export_network_by = hooks.remove_network_by = hooks.tag_network =
                  hooks.untag_network = hooks.pin_network = hooks.set_networks_kept = hooks.list_applications =
                      &CognifluxApp::Typed_Call;
  hooks.open_line = &CognifluxApp::Typed_Line_Call;
  typed_interface_ = protocol::Cogniflux_Interface(hooks);
  auto object = std::make_unique<BBusObject>(this, protocol::kCognifluxPath);
  std::string why;
  // From here each step runs only while result is B_OK, so the first failure is the one logged,
  // with `why` where the step filled it in.
  status_t result = object->InitCheck();
  if (result == B_OK) result = object->AddInterface(&typed_interface_, this, &why);
  if (result == B_OK) result = object->AddObjectManager();
  if (result == B_OK) {
    result = object->SetProperty(protocol::kCognifluxInterface, "Version", BBusValue::String(COGNIFLUX_VERSION));
  }
  if (result == B_OK) {
    result = object->SetProperty(protocol::kCognifluxInterface, "Store",
                                 BBusValue::String(Store_Place(data_dir_, *store_)), &why);
  }
  if (result == B_OK) result = object->SetProperty(protocol::kCognifluxInterface, "Metrics", Metrics(), &why);
  // Published with its properties already set, and before the name is requested, so that a client
  // that finds the name also finds a complete object.
  if (result == B_OK) result = object->Publish();
  // Queued behind another owner, the name comes to this server when that one leaves.
  if (result == B_OK) result = RequestName(protocol::kCognifluxBusName, /*queue=*/true);
  if (result != B_OK) {
    Log_Line(std::string("cannot serve ") + protocol::kCognifluxBusName + ": " + strerror_status(result) +
             (why.empty() ? "" : " (" + why + ")"), LogPriority::kError);
    PostMessage(B_QUIT_REQUESTED);
    return false;
  }
  // Set only after all the steps succeeded; Pulse takes a null typed_object_ as a sign that there
  // is nothing to refresh.
  typed_object_ = std::move(object);
  parts_.typed_object = typed_object_.get();
  learn_jobs_ = std::make_unique<LearnJobs>(
      this, [this](const std::shared_ptr<BBusCall>& call) { admission_->Admit_From_Call(call); });
  parts_.learn_jobs = learn_jobs_.get();
  // Comes last because Pulse uses learn_jobs_ without a test once typed_object_ is set.
  SetPulseRate(kTypedPulse);
  return true;
}

// After a failed start-up started_ is false, and the service manager is not told that the server
// is ready.
void CognifluxApp::ReadyToRun() {
  // The store is reconciled and both names are ours: what the bus hands the loop from now on is served.
  if (started_) Tell_Service_Ready(ready_status_);
}

bool CognifluxApp::Serve_Metrics() {
  // The endpoint is optional: no address is a success, and metrics_endpoint_ stays null, which
  // Pulse tests for.
  if (server_limits.metrics_address.empty()) return true;
  std::string why;
  metrics_endpoint_ = MetricsEndpoint::Start(server_limits.metrics_address, &why);
  if (metrics_endpoint_ == nullptr) {
    Log_Line(why, LogPriority::kError);
    PostMessage(B_QUIT_REQUESTED);
    return false;
  }
  // Gives the endpoint a text at once; the next one comes only after kMetricsPulses pulses.
  metrics_endpoint_->Set_Text(protocol::Metrics_Text(Metrics()));
  Log_Line("metrics at " + metrics_endpoint_->Url());
  return true;
}

// Gathers request totals, queue lengths and store usage into one dictionary, which serves both the
// bus property and, through Metrics_Text, the HTTP endpoint. It needs both queues, so it must not
// be called before Start_Workers has made them.
BBusValue CognifluxApp::Metrics() {
  using namespace protocol;
  const RequestTotals totals = Request_Totals();
  const uint64 running = learns_.Snapshot().size();
  BBusValue metrics = BBusValue::Dictionary();
  const auto add = [&metrics](const char* key, uint64 value) { metrics.AddValue(key, BBusValue::UInt64(value)); };
  const auto add_histogram = [&metrics](const char* key, const LatencyHistogram& histogram) {
    BBusValue buckets = BBusValue::Array("t");
    // Turns the separate slots into running sums and adds the full count as a last bucket without
    // a bound. Slots 3, 0, 2 with a count of 6 become 3, 3, 5, 6: one observation lay above the
    // highest bound.
    uint64 so_far = 0;
    for (const uint64 count : histogram.at_or_below) buckets.AddItem(BBusValue::UInt64(so_far += count));
    buckets.AddItem(BBusValue::UInt64(histogram.count));
    metrics.AddValue(Buckets_Key(key).c_str(), buckets);
    metrics.AddDouble(Sum_Key(key).c_str(), histogram.sum);
  };
  // Starts are not counted themselves but added up from the learns that ended and those running:
  // 10 stored, 2 failed, 1 cancelled and 3 running make 16. Busy refusals are in none of these.
  add(kMetricLearnsStarted, totals.learns_stored + totals.learns_failed + totals.learns_cancelled + running);
  add(kMetricLearnsStored, totals.learns_stored);
  add(kMetricLearnsFailed, totals.learns_failed);
  add(kMetricLearnsCancelled, totals.learns_cancelled);
  add(kMetricLearnsRunning, running);
  add_histogram(kMetricLearnSeconds, totals.learn_latency);
  add(kMetricThinks, totals.thinks);
  add(kMetricThinkErrors, totals.think_errors);
  add(kMetricThinkRows, totals.think_rows);
  add_histogram(kMetricThinkSeconds, totals.think_latency);
  add(kMetricBusyRefusals, totals.busy_refusals);
  add(kMetricWaitingLearns, uint64(learn_queue_->Waiting()));
  add(kMetricWaitingThinks, uint64(think_queue_->Waiting()));
  SettingsDirectoryUsage usage;
  if (store_usage_ != nullptr && store_usage_->Latest(&usage)) {  // none before its first count
    add(kMetricStoreNetworks, uint64(usage.networks));
    add(kMetricStoreBytes, uint64(usage.bytes));
  }
  add(kMetricReconcileFindings, reconcile_findings_);
  return metrics;
}

// `app` is the `this` that Serve_Typed_Interface gave to AddInterface. The call is deferred before
// admission, because its answer may come from a worker long after this function has returned.
void CognifluxApp::Typed_Call(BBusCall* call, void* app) {
  CognifluxApp* self = static_cast<CognifluxApp*>(app);
  self->admission_->Admit_From_Call(call->Defer());
}

void CognifluxApp::Typed_Line_Call(BBusCall* call, void* app) {
  CognifluxApp* self = static_cast<CognifluxApp*>(app);
  // The line is opened by a callback, so admission can check the caller first and open a line only
  // for a call it accepts.
  self->admission_->Admit_Line_Call(
      call->Defer(), [self](const std::string& signature, team_id team, bool tied, int* end) {
        return self->lines_->Open(signature, team, tied, end);
      });
}

void CognifluxApp::Pulse() {
  Log_Think_Summary();  // the last thinks of a burst are summed up though no other think comes
  if (lines_ != nullptr) lines_->Reap_Ended();  // the sockets of lines that ended go now, not at the next opening
  if (typed_object_ == nullptr) return;
  learn_jobs_->Expire();
  const char* interface = protocol::kCognifluxInterface;
  typed_object_->SetProperty(interface, "RunningLearns", BBusValue::UInt32(uint32(learns_.Snapshot().size())));
  typed_object_->SetProperty(interface, "WaitingLearns", BBusValue::UInt32(uint32(learn_queue_->Waiting())));
  typed_object_->SetProperty(interface, "WaitingThinks", BBusValue::UInt32(uint32(think_queue_->Waiting())));
  // The three counts above are cheap and go out on each pulse; the full metrics wait for
  // kMetricsPulses of them.
  if (++pulses_ == kMetricsPulses) {
    pulses_ = 0;
    BBusValue metrics = Metrics();
    // The text has to be made before the property below takes `metrics` by move.
    if (metrics_endpoint_ != nullptr) metrics_endpoint_->Set_Text(protocol::Metrics_Text(metrics));
    typed_object_->SetProperty(interface, "Metrics", std::move(metrics));
  }
}

// The pools' callbacks use this object's members, so the workers are stopped before any member is
// destroyed.
CognifluxApp::~CognifluxApp() { Stop_Workers(); }

// Returns the sum of what the two pools report as still in work when their wait is over. The null
// tests let it run after a start-up that ended at any step.
int32 CognifluxApp::Stop_Workers() {
  if (admission_) admission_->Stop();
  // The lines first, so that no think comes in from them while the queues close.
  if (lines_) lines_->Close_All();
  // QuitRequested has sent this stop before, but the queues were still open then; a learn taken up
  // since is reached by this one.
  const int32 stopped = learns_.Stop_All(protocol::kErrServerQuitting);
  if (stopped > 0) {
    Log_Line("stopping " + Count(size_t(stopped), "running learn", "running learns"), LogPriority::kNotice);
  }
  // Both queues are closed before either pool is waited for, so that no request starts meanwhile.
  for (auto [queue, kind] : {std::pair{learn_queue_.get(), "learn"}, std::pair{think_queue_.get(), "think"}}) {
    if (queue == nullptr) continue;
    std::vector<std::unique_ptr<BMessage>> waiting;
    // Close hands back the requests no worker has taken, and each client is told that the server
    // quits instead of being left to wait for an answer.
    queue->Close(&waiting);
    for (const std::unique_ptr<BMessage>& request : waiting) {
      Tell_Client_Not_Served(kind, *request, protocol::kErrServerQuitting, &ledger_);
    }
  }
  // Both pools share one deadline instead of having kStopWait each. If the learn pool uses two
  // thirds of it, the think pool gets the last third, and a deadline already past gives a wait of
  // 0, not a negative one.
  const bigtime_t deadline = system_time() + kStopWait;
  int32 in_work = 0;
  if (learn_pool_) in_work += learn_pool_->Stop(std::max(deadline - system_time(), bigtime_t(0)));
  if (think_pool_) in_work += think_pool_->Stop(std::max(deadline - system_time(), bigtime_t(0)));
  return in_work;
}

// Belongs after Stop_Workers, when no worker writes to the store any more, since the next start
// may shorten its check after a clean stop. Does nothing if the store was never prepared.
void CognifluxApp::Note_Clean_Stop() {
  if (store_) store_->Stopped_Cleanly();
}

bool CognifluxApp::QuitRequested() {
  quit_requested_ = true;
  Tell_Service_Stopping("Stopping: the running learns are stopped, the waiting requests refused");
  if (admission_) admission_->Stop();
  // The trainings start stopping now, while the loop winds down; Stop_Workers does the rest.
  learns_.Stop_All(protocol::kErrServerQuitting);
  return true;
}

void CognifluxApp::LineRequested(BMessage* request, BMessage* answer, int* fd) {
  // A line asked for before start-up has succeeded is answered as if the server were quitting, and
  // `fd` is left as it came.
  if (!started_ || !admission_) {
    answer->what = protocol::kErrorReply;
    answer->AddString(protocol::kCognfluxErr, protocol::kErrServerQuitting);
    return;
  }
  admission_->Admit_Line_Request(
      *request, answer, fd, [this](const std::string& signature, team_id team, bool tied, int* end) {
        return lines_->Open(signature, team, tied, end);
      });
}

void CognifluxApp::MessageReceived(BMessage* message) {
  // started_ is tested first because admission_ may still be null without it. A true result means
  // admission has dealt with the message; anything it does not take goes on to BApplication.
  if (started_ && admission_->Admit_From_Bus(message)) return;
  // Another message, or the workers never started (the loop is about to quit).
  if (!started_) Acknowledge(message);
  BApplication::MessageReceived(message);
}

// Serves one learn in the calling thread, past admission and queue. It takes ownership of
// `request`, which must be a BMessage made with new that the caller does not touch again.
int32 LearnProcess(void* request) {
  return Serve_Request(*Find_Request_Kind(protocol::kLearnRequest),
                       std::unique_ptr<BMessage>(static_cast<BMessage*>(request)), my_app->Parts());
}

// The think's counterpart of LearnProcess, with the same ownership of `request`.
int32 ThinkProcess(void* request) {
  return Serve_Request(*Find_Request_Kind(protocol::kThinkRequest),
                       std::unique_ptr<BMessage>(static_cast<BMessage*>(request)), my_app->Parts());
}
