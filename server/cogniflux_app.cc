#include "server/cogniflux_app.h"

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "platform/errors.h"
#include "platform/list.h"
#include "platform/os.h"
#include "platform/roster.h"
#include "platform/volume.h"
#include "server/learn_process.h"
#include "server/network_store.h"
#include "server/protocol.h"
#include "server/repeated_request.h"
#include "server/request_log.h"
#include "server/status.h"
#include "server/store_reconciler.h"
#include "server/think_process.h"

CognifluxApp* my_app = nullptr;
const char* const MY_SIG = protocol::kServerSignature;

namespace {

std::atomic<int32> running_workers{0};

// What a worker thread runs: the worker itself, counted while it runs.
struct WorkerStart {
  thread_func worker;
  BMessage* request;
};

int32 Run_Worker(void* data) {
  WorkerStart start = *static_cast<WorkerStart*>(data);
  delete static_cast<WorkerStart*>(data);
  const int32 status = start.worker(start.request);
  running_workers.fetch_sub(1);
  return status;
}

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
    Log_Line("re-tagged " + Count(size_t(count), "network", "networks") + " of \"" + Printable(signature.c_str()) + "\"" +
             " from their sidecars");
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

int32 CognifluxApp::Running_Workers() { return running_workers.load(); }

CognifluxApp::CognifluxApp(const std::string& data_dir) : BApplication(MY_SIG) {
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
  if (!prepared.ok()) {
    Log_Line("cannot prepare the " + store->Where() + " under " + Printable(data_dir.c_str(), 4096) + ": " +
             prepared.text());
    PostMessage(B_QUIT_REQUESTED);
    return;
  }
  Set_Network_Store(std::move(store));
  Log_Reconciliation(done);
  started_ = true;
  Log_Line("serving " + std::string(MY_SIG) + " with the store in " + Printable(data_dir.c_str(), 4096) +
           "/home/config/settings/cogniflux");
}

CognifluxApp::~CognifluxApp() = default;

bool CognifluxApp::QuitRequested() {
  quit_requested_ = true;
  return true;
}

void CognifluxApp::MessageReceived(BMessage* message) {
  if (message->IsSourceWaiting()) {
    BMessage acknowledgement(protocol::kAcknowledgement);
    acknowledgement.AddString(protocol::kGetIt, protocol::kInLoop);
    const char* token = nullptr;
    if (message->FindString(protocol::kRequestToken, &token) == B_OK) {
      acknowledgement.AddString(protocol::kRequestToken, token);
    }
    message->SendReply(&acknowledgement, nullptr, B_INFINITE_TIMEOUT);
  }
  thread_func worker = nullptr;
  if (message->what == protocol::kLearnRequest) {
    worker = LearnProcess;
  } else if (message->what == protocol::kThinkRequest) {
    worker = ThinkProcess;
  } else {
    BApplication::MessageReceived(message);
    return;
  }
  const char* signature = nullptr;
  if (message->FindString(protocol::kSignatureApp, &signature) != B_OK || signature[0] == '\0') {
    signature = "cogniflux-worker";
  }
  const char* kind = message->what == protocol::kLearnRequest ? "learn" : "think";
  if (Answer_Repeated_Request(*message, kind)) return;
  std::unique_ptr<WorkerStart> start;
  try {
    start = std::make_unique<WorkerStart>(WorkerStart{worker, new BMessage(*message)});
  } catch (const std::bad_alloc&) {
    Log_Line(std::string(kind) + " request not served: out of memory");
    Forget_Request(*message);
    return;
  }
  running_workers.fetch_add(1);
  const thread_id thread = spawn_thread(Run_Worker, signature, B_NORMAL_PRIORITY, start.get());
  if (thread < 0) {
    running_workers.fetch_sub(1);
    Log_Line(std::string(kind) + " request not served: no thread (" + strerror_status(thread) + ")");
    Forget_Request(*message);
    delete start->request;
    return;
  }
  start.release();  // the thread owns it now, and deletes it when it runs
  if (resume_thread(thread) != B_OK) {
    running_workers.fetch_sub(1);  // a thread never resumed never runs: its start stays unreleased
    Log_Line(std::string(kind) + " request not served: its thread did not start");
  }
}
