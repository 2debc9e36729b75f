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
#include "protocol/protocol.h"
#include "server/client_messenger.h"
#include "server/control_requests.h"
#include "server/loop_requests.h"
#include "server/memory_estimate.h"
#include "server/network_store.h"
#include "server/repeated_request.h"
#include "server/request_context.h"
#include "server/request_log.h"
#include "server/request_table.h"
#include "server/running_learns.h"
#include "server/server_limits.h"
#include "server/status.h"
#include "server/store_reconciler.h"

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
  for (const std::string& moved : done.lost_and_found) Log_Line("moved into lost+found: " + moved);
  for (const std::string& problem : done.problems) Log_Line("store start-up: " + problem);
  Log_Line("the store holds " + Count(size_t(done.networks_placed), "network", "networks"));
}

}  // namespace

CognifluxApp::CognifluxApp(const std::string& data_dir)
    : BApplication(MY_SIG), data_dir_(data_dir), start_time_(system_time()) {
  if (InitCheck() != B_OK) {
    Log_Line(std::string("cannot register on the session bus: ") + strerror_status(InitCheck()));
    return;  // main sees InitCheck() and ends
  }
  // Another instance runs when the roster lists more than this one. The primary owner of the name stays,
  // so two servers started at the same moment never both quit.
  BList teams(20);
  if (be_roster->GetAppList(MY_SIG, &teams) == B_OK && teams.CountItems() > 1 && !IsPrimary()) {
    const team_id other = team_id(reinterpret_cast<intptr_t>(teams.ItemAt(0)));
    Log_Line("another instance runs (process " + std::to_string(other) + "); quitting");
    duplicate_ = true;
    PostMessage(B_QUIT_REQUESTED);
    return;
  }
  status_t result = set_boot_volume_root(data_dir.c_str());
  if (result != B_OK) {
    Log_Line("cannot use the data directory " + Printable(data_dir.c_str(), 4096) + ": " + strerror_status(result));
    PostMessage(B_QUIT_REQUESTED);
    return;
  }
  std::unique_ptr<NetworkStore> store = Make_Network_Store();
  StoreReconciliation done;
  const Status prepared = store->Prepare(&done);
  if (!prepared.Ok()) {
    const std::string under = server_limits.store_uri.empty() ? " under " + Printable(data_dir.c_str(), 4096) : "";
    Log_Line("cannot prepare the " + store->Where() + under + ": " + prepared.Text());
    PostMessage(B_QUIT_REQUESTED);
    return;
  }
  Set_Network_Store(std::move(store));
  Log_Reconciliation(done);
  const int64 queued_bytes = server_limits.max_queued_mib * 1024 * 1024;
  learn_queue_ = std::make_unique<WorkQueue>(server_limits.max_queued, queued_bytes);
  think_queue_ = std::make_unique<WorkQueue>(server_limits.max_queued, queued_bytes);
  learn_pool_ = std::make_unique<WorkerPool>("learn", learn_queue_.get());
  think_pool_ = std::make_unique<WorkerPool>("think", think_queue_.get());
  const int32 learners = learn_pool_->Start(server_limits.learn_workers);
  const int32 thinkers = think_pool_->Start(server_limits.think_workers);
  if (learners == 0 || thinkers == 0) {
    Log_Line("cannot start the workers");
    PostMessage(B_QUIT_REQUESTED);
    return;
  }
  lines_ = std::make_unique<DirectLines>(server_limits.max_lines);
  started_ = true;
  Log_Line(std::to_string(learners) + " learn and " + std::to_string(thinkers) + " think workers, at most " +
           std::to_string(server_limits.max_queued) + " requests (" + std::to_string(server_limits.max_queued_mib) +
           " MiB) waiting for each, a memory budget of " + std::to_string(server_limits.memory_budget_mib) +
           " MiB");
  Log_Line("serving " + std::string(MY_SIG) + " with the " +
           (server_limits.store_uri.empty()
                ? "store in " + Printable(data_dir.c_str(), 4096) + "/home/config/settings/cogniflux"
                : Network_Store()->Where()));
}

CognifluxApp::~CognifluxApp() { Stop_Workers(); }

int32 CognifluxApp::Stop_Workers() {
  // The lines first, so that no think comes in from them while the queues close.
  if (lines_) lines_->Close_All();
  const int32 stopped = Running_Learns().Stop_All(protocol::kErrServerQuitting);
  if (stopped > 0) Log_Line("stopping " + Count(size_t(stopped), "running learn", "running learns"));
  // Both queues are closed before either pool is waited for, so that no request starts meanwhile.
  std::vector<std::unique_ptr<BMessage>> waiting;
  if (learn_queue_) learn_queue_->Close(&waiting);
  if (think_queue_) think_queue_->Close(&waiting);
  for (const std::unique_ptr<BMessage>& request : waiting) {
    const RequestKind* kind = Find_Request_Kind(request->what);
    Tell_Client_Not_Served(kind != nullptr ? kind->name : "request", *request, protocol::kErrServerQuitting);
  }
  const bigtime_t deadline = system_time() + kStopWait;
  int32 in_work = 0;
  if (learn_pool_) in_work += learn_pool_->Stop(std::max(deadline - system_time(), bigtime_t(0)));
  if (think_pool_) in_work += think_pool_->Stop(std::max(deadline - system_time(), bigtime_t(0)));
  return in_work;
}

bool CognifluxApp::QuitRequested() {
  quit_requested_ = true;
  // The trainings start stopping now, while the loop winds down; Stop_Workers does the rest.
  Running_Learns().Stop_All(protocol::kErrServerQuitting);
  return true;
}

bool CognifluxApp::Refused_Not_Owner(const RequestKind& kind, BMessage* request) {
  if (!server_limits.owner_only) return false;
  const char* signature = nullptr;
  // A request without a signature is not served anyway: its worker logs it.
  if (request->FindString(protocol::kSignatureApp, &signature) != B_OK) return false;
  if (Sender_Owns_Signature(*request, signature)) return false;
  RequestLog log(kind.name, signature);
  const std::string sender = " (sent by process " + std::to_string(request->SourceTeam()) + ")";
  if (!request->IsSourceWaiting()) {
    log.Finish("no reply (" + std::string(protocol::kErrNotOwner) + sender + ", sent without waiting)");
    return true;
  }
  LoopAnswer refusal = Loop_Error(protocol::kErrNotOwner, sender);
  if (const char* token = Request_Token(*request)) refusal.reply.AddString(protocol::kRequestToken, token);
  const status_t sent = request->SendReply(&refusal.reply);
  log.Finish(refusal.outcome + Delivery(sent));
  return true;
}

void CognifluxApp::LineRequested(BMessage* request, BMessage* answer, int* fd) {
  if (started_ && !quit_requested_ && lines_) {
    lines_->Answer(*request, answer, fd);
    return;
  }
  answer->what = protocol::kErrorReply;
  answer->AddString(protocol::kCognfluxErr, protocol::kErrServerQuitting);
}

void CognifluxApp::MessageReceived(BMessage* message) {
  const RequestKind* kind = Find_Request_Kind(message->what);
  // The loop's own requests are answered in the reply to their send, with no acknowledgement first.
  if (kind != nullptr && kind->served_by == ServedBy::kLoop && started_) {
    Answer_On_Loop(*kind, message);
    return;
  }
  if (kind != nullptr && kind->served_by != ServedBy::kLoop && started_ && Refused_Not_Owner(*kind, message)) return;
  if (message->IsSourceWaiting()) {
    BMessage acknowledgement(protocol::kAcknowledgement);
    acknowledgement.AddString(protocol::kGetIt, protocol::kInLoop);
    const char* token = nullptr;
    if (message->FindString(protocol::kRequestToken, &token) == B_OK) {
      acknowledgement.AddString(protocol::kRequestToken, token);
    }
    message->SendReply(&acknowledgement, nullptr, B_INFINITE_TIMEOUT);
  }
  WorkQueue* queue = nullptr;
  if (kind != nullptr && kind->served_by != ServedBy::kLoop) {
    queue = kind->served_by == ServedBy::kLearnWorkers ? learn_queue_.get() : think_queue_.get();
  }
  if (queue == nullptr) {  // another message, or the workers never started (the loop is about to quit)
    BApplication::MessageReceived(message);
    return;
  }
  if (Answer_Repeated_Request(*message, kind->name)) return;
  // Requests without a signature share one line of the queue; their workers log them and send nothing.
  const char* signature = nullptr;
  if (message->FindString(protocol::kSignatureApp, &signature) != B_OK) signature = "";
  std::unique_ptr<BMessage> request;
  int64 bytes = 0;
  try {
    bytes = Message_Memory_Estimate(*message);
    // The fields move into the queued request (the acknowledgement is sent already, and the reply
    // obligation stays with `message`), so that a large request is not held twice.
    request = std::make_unique<BMessage>(std::move(*message));
  } catch (const std::bad_alloc&) {
    Log_Line(std::string(kind->name) + " request not served: out of memory");
    Forget_Request(*message);
    return;
  }
  std::string refusal;
  if (!queue->Push(request, signature, bytes, &refusal)) {  // a refused request stays in `request`
    Forget_Request(*request);  // refused before it was served: a retry is served
    Tell_Client_Not_Served(kind->name, *request, refusal);
  }
}
