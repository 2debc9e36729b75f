// CognifluxApp: the server's application object. It owns the parts of the server (the network store, the
// registry of running learns, the think cache, the memory budget, the ledger of recent requests, the two
// queues and their worker pools, the direct lines) and hands them to the requests through one admission
// path (server/requests/admission.h); no handler reaches a global of the app.
//
// The constructor makes sure this is the only instance (a second one posts itself a quit request and
// creates nothing), sets the boot volume's root, and prepares the network store (server/store/make_store.h);
// a store that cannot be prepared also makes it quit. Once the store is ready it starts two pools of
// workers (server/work/worker_pool.h), one for long work and one for short, each behind a bounded queue
// that serves the clients in turn (server/work/work_queue.h), so long trainings never hold back a think.
// MessageReceived and LineRequested hand every message to the admission, which looks it up in the request
// table (server/requests/request_table.h), checks it, and answers, queues or refuses it; the message loop
// never does the work of a pool itself. A client process may ask for a direct line and send its thinks
// there (server/direct_lines.h); each line's own thread serves them through the same admission.
//
// Beside its signature's name the server owns org.cogniflux.Cogniflux1 and serves the typed interface at
// /org/cogniflux/Cogniflux1 (protocol/cogniflux1_interface.h): each method's hook hands its call to the same
// admission (Admission::Admit_From_Call), and the pulse keeps the properties of the queues and learns.
//
// A quit (the quit request, or SIGTERM) first stops every running learn with "Server quitting"
// (server/work/running_learns.h); Stop_Workers then gives the requests still waiting the same text and
// waits a bounded time for the workers to end.
//
// The service manager hears "Reconciling ..." while the store is prepared and READY=1 with what the server
// serves once the loop starts, when the store is open and reconciled and both bus names are owned
// (server/base/service_manager.h).
//
// Thread rules: made, run and destroyed on the main thread. Workers and line readers share nothing with it
// but the parts, each of which states its own thread rules.
#pragma once

#include <memory>
#include <string>

#include "platform/application.h"
#include "platform/bus_interface.h"
#include "platform/bus_object.h"
#include "platform/message.h"
#include "server/base/memory_budget.h"
#include "server/direct_lines.h"
#include "server/metrics_endpoint.h"
#include "server/requests/admission.h"
#include "server/requests/learn_jobs.h"
#include "server/requests/request_ledger.h"
#include "server/requests/server_parts.h"
#include "server/store/network_store.h"
#include "server/store_usage.h"
#include "server/work/network_cache.h"
#include "server/work/running_learns.h"
#include "server/work/work_queue.h"
#include "server/work/worker_pool.h"

class CognifluxApp;

extern CognifluxApp* my_app;      // the one application object, set by main
extern const char* const MY_SIG;  // "application/x-vnd.Varlen_Cogniflux"

// The worker thread functions of a learn and a think request: each takes a heap BMessage, the request copy,
// owns it and serves it on the calling thread through its row of the request table with my_app's parts, as
// a worker of the pools does (Serve_Request). They return 0 after the reply, -1 on every failure, and for a
// request without "signature_app" -1 (learn) or 1 (think). The pools' workers are given their serve
// function instead; these are for a thread of one's own. REQUIRES: my_app has started (Started()).
int32 LearnProcess(void* request);
int32 ThinkProcess(void* request);

class CognifluxApp : public BApplication {
 public:
  // `data_dir` is the boot volume's root directory; it is created only when this is the only instance.
  explicit CognifluxApp(const std::string& data_dir);
  ~CognifluxApp() override;

  // Tells the service manager that the server is ready (server/base/service_manager.h), once started.
  void ReadyToRun() override;
  void MessageReceived(BMessage* message) override;
  // A request for a direct line ('opln'): admitted once the workers run (the lines answer it,
  // server/direct_lines.h), refused with "Server quitting" before.
  void LineRequested(BMessage* request, BMessage* answer, int* fd) override;
  // Records that the loop ends on a quit request (the loop also ends, without one, when the bus is lost).
  bool QuitRequested() override;
  // Sets the typed interface's properties of the learns and queues, and sums the thinks up when it is time
  // (Log_Think_Summary).
  void Pulse() override;

  // True once the constructor has prepared the store; false when it left a quit request behind.
  bool Started() const { return started_; }
  // True when the constructor found another instance running.
  bool Duplicate() const { return duplicate_; }
  // True once a quit request has ended (or is ending) the loop.
  bool Quit_Was_Requested() const { return quit_requested_; }
  // Shuts the direct lines down, stops every running learn with "Server quitting", closes both queues (each
  // request still waiting gets 'boko' "Server quitting"), waits at most kStopWait for the requests in work to
  // end, and returns how many are still in work; when there are none, every worker has ended. For main, after
  // the loop has ended.
  int32 Stop_Workers();
  // Tells the store that the server stops with nothing in work (NetworkStore::Stopped_Cleanly). For main, once
  // Stop_Workers has returned 0.
  void Note_Clean_Stop();
  // The parts the requests are served with.
  ServerParts& Parts() { return parts_; }
  static constexpr bigtime_t kStopWait = 3'000'000;
  // How often the typed interface's counts of learns and queued requests are brought up to date.
  static constexpr bigtime_t kTypedPulse = 100'000;
  // Every this many pulses (a second) the Metrics property and the metrics endpoint's text are brought up to
  // date.
  static constexpr int32 kMetricsPulses = 10;

 private:
  // The phases of the constructor; each false when the server cannot go on (it has then logged why and
  // posted itself a quit request).
  bool Is_Only_Instance();
  bool Prepare_Store();
  bool Start_Workers();
  // Owns org.cogniflux.Cogniflux1 and publishes the typed server object; false (logged) when it cannot.
  bool Serve_Typed_Interface();
  // Starts the HTTP metrics endpoint of --metrics-address, if any; false (logged) when it cannot.
  bool Serve_Metrics();
  // The metrics as the Metrics property holds them (protocol/metrics.h).
  BBusValue Metrics();
  static void Typed_Call(BBusCall* call, void* app);
  static void Typed_Line_Call(BBusCall* call, void* app);

  const std::string data_dir_;
  const bigtime_t start_time_;
  bool started_ = false;
  bool duplicate_ = false;
  bool quit_requested_ = false;
  std::string ready_status_;  // what the service manager is told the server serves
  uint64 reconcile_findings_ = 0;  // what start-up found to mend in the store, for the metrics
  int32 pulses_ = 0;

  // The parts, in the order they are made; the admission is made last and hands them to the requests.
  std::unique_ptr<NetworkStore> store_;
  RunningLearns learns_;
  MemoryBudget budget_;
  NetworkCache think_cache_;
  RequestLedger ledger_;
  std::unique_ptr<WorkQueue> learn_queue_;
  std::unique_ptr<WorkQueue> think_queue_;
  ServerParts parts_;
  std::unique_ptr<Admission> admission_;
  std::unique_ptr<WorkerPool> learn_pool_;
  std::unique_ptr<WorkerPool> think_pool_;
  std::unique_ptr<DirectLines> lines_;
  bus_interface_info typed_interface_;  // kept as long as the object that serves it
  std::unique_ptr<BBusObject> typed_object_;
  std::unique_ptr<LearnJobs> learn_jobs_;  // the jobs' objects go before the server object
  std::unique_ptr<MetricsEndpoint> metrics_endpoint_;
  std::unique_ptr<StoreUsageSampler> store_usage_;  // the file store's; counted off the loop
};
