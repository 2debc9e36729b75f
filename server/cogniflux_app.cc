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
#include "protocol/protocol.h"
#include "server/base/request_log.h"
#include "server/base/server_limits.h"
#include "server/base/status.h"
#include "server/requests/client_messenger.h"
#include "server/requests/request_table.h"
#include "server/store/make_store.h"
#include "server/store/store_reconciler.h"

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
             Printable(done.catalogue_set_aside.c_str(), 4096) + " and a new one was made from the network files");
  } else if (done.catalogue_made && done.networks_placed > 0) {
    Log_Line("there was no catalogue; a new one was made from the network files");
  }
  if (done.temporaries_removed > 0) {
    Log_Line("removed " + Count(size_t(done.temporaries_removed), "leftover", "leftovers") + " of unfinished saves");
  }
  for (const auto& [signature, count] : done.retagged) {
    Log_Line("re-tagged " + Count(size_t(count), "network", "networks") + " of \"" + Printable(signature.c_str()) +
             "\" from their sidecars");
  }
  for (const std::string& conflict : done.conflicts) Log_Line(conflict);
  if (done.sidecars_written > 0) {
    Log_Line("wrote " + Count(size_t(done.sidecars_written), "sidecar", "sidecars") +
             " for networks stored by an earlier version, keeping their generations");
  }
  if (done.removals_finished > 0) {
    Log_Line("finished " + Count(size_t(done.removals_finished), "removal", "removals") +
             " of networks that a stop of the server had cut short");
  }
  for (const std::string& moved : done.lost_and_found) Log_Line("moved into lost+found: " + moved);
  for (const std::string& unplaced : done.unplaced) Log_Line(unplaced);
  for (const std::string& unreadable : done.unreadable) {
    Log_Line("a network file that thinks cannot load: " + unreadable);
  }
  for (const std::string& problem : done.problems) Log_Line("store start-up: " + problem);
  Log_Line("the store holds " + Count(size_t(done.networks_placed), "network", "networks"));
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
    Log_Line(std::string("cannot register on the session bus: ") + strerror_status(InitCheck()));
    return;  // main sees InitCheck() and ends
  }
  if (!Is_Only_Instance() || !Prepare_Store() || !Start_Workers() || !Serve_Typed_Interface()) return;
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
  if (be_roster->GetAppList(MY_SIG, &teams) == B_OK && teams.CountItems() > 1 && !IsPrimary()) {
    const team_id other = team_id(reinterpret_cast<intptr_t>(teams.ItemAt(0)));
    Log_Line("another instance runs (process " + std::to_string(other) + "); quitting");
    duplicate_ = true;
    PostMessage(B_QUIT_REQUESTED);
    return false;
  }
  return true;
}

bool CognifluxApp::Prepare_Store() {
  const status_t result = set_boot_volume_root(data_dir_.c_str());
  if (result != B_OK) {
    Log_Line("cannot use the data directory " + Printable(data_dir_.c_str(), 4096) + ": " + strerror_status(result));
    PostMessage(B_QUIT_REQUESTED);
    return false;
  }
  std::unique_ptr<NetworkStore> store = Make_Network_Store();
  StoreReconciliation done;
  const Status prepared = store->Prepare(&done);
  if (!prepared.Ok()) {
    const std::string under = server_limits.store_uri.empty() ? " under " + Printable(data_dir_.c_str(), 4096) : "";
    Log_Line("cannot prepare the " + store->Where() + under + ": " + prepared.Text());
    PostMessage(B_QUIT_REQUESTED);
    return false;
  }
  store_ = std::move(store);
  Log_Reconciliation(done);
  return true;
}

bool CognifluxApp::Start_Workers() {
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
  parts_.facts.open_lines = [this] { return lines_ != nullptr ? lines_->Open_Count() : 0; };
  admission_ = std::make_unique<Admission>(&parts_, server_limits.owner_only);
  DirectLines::Bounds line_bounds;
  line_bounds.max_lines = server_limits.max_lines;
  line_bounds.max_per_process = server_limits.max_lines_per_process;
  line_bounds.frame_timeout = bigtime_t(server_limits.line_frame_seconds * 1e6);
  line_bounds.idle_timeout = bigtime_t(server_limits.line_idle_seconds * 1e6);
  lines_ = std::make_unique<DirectLines>(line_bounds, admission_.get());

  // Each request comes out of its queue with the row the admission queued it with (the learn pool serves the
  // learn's and the verify's rows, the think pool the think's and the evaluate's).
  const auto row = [](const void* tag) -> const RequestKind& { return *static_cast<const RequestKind*>(tag); };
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
  if (learners == 0 || thinkers == 0) {
    Log_Line("cannot start the workers");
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
  hooks.think = hooks.evaluate = hooks.list_networks = hooks.describe_network = hooks.export_network =
      hooks.import_network = hooks.remove_network = hooks.cancel_learns = hooks.learn = hooks.learn_and_wait =
          hooks.verify_network = &CognifluxApp::Typed_Call;
  hooks.open_line = &CognifluxApp::Typed_Line_Call;
  typed_interface_ = protocol::Cogniflux_Interface(hooks);
  auto object = std::make_unique<BBusObject>(this, protocol::kCognifluxPath);
  std::string why;
  status_t result = object->InitCheck();
  if (result == B_OK) result = object->AddInterface(&typed_interface_, this, &why);
  if (result == B_OK) result = object->AddObjectManager();
  if (result == B_OK) {
    result = object->SetProperty(protocol::kCognifluxInterface, "Version", BBusValue::String(COGNIFLUX_VERSION));
  }
  if (result == B_OK) {
    const std::string store = server_limits.store_uri.empty()
                                  ? data_dir_ + "/home/config/settings/cogniflux"
                                  : store_->Where();
    result = object->SetProperty(protocol::kCognifluxInterface, "Store", BBusValue::String(store), &why);
  }
  if (result == B_OK) result = object->Publish();
  // Queued behind another owner, the name comes to this server when that one leaves.
  if (result == B_OK) result = RequestName(protocol::kCognifluxBusName, /*queue=*/true);
  if (result != B_OK) {
    Log_Line(std::string("cannot serve ") + protocol::kCognifluxBusName + ": " + strerror_status(result) +
             (why.empty() ? "" : " (" + why + ")"));
    PostMessage(B_QUIT_REQUESTED);
    return false;
  }
  typed_object_ = std::move(object);
  parts_.typed_object = typed_object_.get();
  learn_jobs_ = std::make_unique<LearnJobs>(
      this, [this](const std::shared_ptr<BBusCall>& call) { admission_->Admit_From_Call(call); });
  parts_.learn_jobs = learn_jobs_.get();
  SetPulseRate(kTypedPulse);
  return true;
}

void CognifluxApp::Typed_Call(BBusCall* call, void* app) {
  CognifluxApp* self = static_cast<CognifluxApp*>(app);
  self->admission_->Admit_From_Call(call->Defer());
}

void CognifluxApp::Typed_Line_Call(BBusCall* call, void* app) {
  CognifluxApp* self = static_cast<CognifluxApp*>(app);
  self->admission_->Admit_Line_Call(call->Defer(), [self](const std::string& signature, team_id team, bool tied, int* end) {
    return self->lines_->Open(signature, team, tied, end);
  });
}

void CognifluxApp::Pulse() {
  if (typed_object_ == nullptr) return;
  learn_jobs_->Expire();
  const char* interface = protocol::kCognifluxInterface;
  typed_object_->SetProperty(interface, "RunningLearns", BBusValue::UInt32(uint32(learns_.Snapshot().size())));
  typed_object_->SetProperty(interface, "WaitingLearns", BBusValue::UInt32(uint32(learn_queue_->Waiting())));
  typed_object_->SetProperty(interface, "WaitingThinks", BBusValue::UInt32(uint32(think_queue_->Waiting())));
}

CognifluxApp::~CognifluxApp() { Stop_Workers(); }

int32 CognifluxApp::Stop_Workers() {
  if (admission_) admission_->Stop();
  // The lines first, so that no think comes in from them while the queues close.
  if (lines_) lines_->Close_All();
  const int32 stopped = learns_.Stop_All(protocol::kErrServerQuitting);
  if (stopped > 0) Log_Line("stopping " + Count(size_t(stopped), "running learn", "running learns"));
  // Both queues are closed before either pool is waited for, so that no request starts meanwhile.
  for (auto [queue, kind] : {std::pair{learn_queue_.get(), "learn"}, std::pair{think_queue_.get(), "think"}}) {
    if (queue == nullptr) continue;
    std::vector<std::unique_ptr<BMessage>> waiting;
    queue->Close(&waiting);
    for (const std::unique_ptr<BMessage>& request : waiting) {
      Tell_Client_Not_Served(kind, *request, protocol::kErrServerQuitting, &ledger_);
    }
  }
  const bigtime_t deadline = system_time() + kStopWait;
  int32 in_work = 0;
  if (learn_pool_) in_work += learn_pool_->Stop(std::max(deadline - system_time(), bigtime_t(0)));
  if (think_pool_) in_work += think_pool_->Stop(std::max(deadline - system_time(), bigtime_t(0)));
  return in_work;
}

bool CognifluxApp::QuitRequested() {
  quit_requested_ = true;
  if (admission_) admission_->Stop();
  // The trainings start stopping now, while the loop winds down; Stop_Workers does the rest.
  learns_.Stop_All(protocol::kErrServerQuitting);
  return true;
}

void CognifluxApp::LineRequested(BMessage* request, BMessage* answer, int* fd) {
  if (!started_ || !admission_) {
    answer->what = protocol::kErrorReply;
    answer->AddString(protocol::kCognfluxErr, protocol::kErrServerQuitting);
    return;
  }
  admission_->Admit_Line_Request(*request, answer, fd, [this](const std::string& signature, team_id team, bool tied, int* end) {
    return lines_->Open(signature, team, tied, end);
  });
}

void CognifluxApp::MessageReceived(BMessage* message) {
  if (started_ && admission_->Admit_From_Bus(message)) return;
  // Another message, or the workers never started (the loop is about to quit).
  if (!started_) Acknowledge(message);
  BApplication::MessageReceived(message);
}

int32 LearnProcess(void* request) {
  return Serve_Request(*Find_Request_Kind(protocol::kLearnRequest),
                       std::unique_ptr<BMessage>(static_cast<BMessage*>(request)), my_app->Parts());
}

int32 ThinkProcess(void* request) {
  return Serve_Request(*Find_Request_Kind(protocol::kThinkRequest),
                       std::unique_ptr<BMessage>(static_cast<BMessage*>(request)), my_app->Parts());
}
