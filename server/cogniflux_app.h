// CognifluxApp: the server's application object, and the globals of the server.
//
// The constructor makes sure this is the only instance (a second one posts itself a quit request and
// creates nothing), sets the boot volume's root, and prepares the network store (server/network_store.h);
// a store that cannot be prepared also makes it quit. Once the store is ready it starts two pools of
// workers (server/worker_pool.h), one for long work and one for short, each behind a bounded queue that
// serves the clients in turn (server/work_queue.h), so long trainings never hold back a think.
// MessageReceived acknowledges every message whose sender waits ('rslt' with "GetIt" "Your request is in
// loop") before it looks at the what-code, then looks the what-code up in the request table
// (server/request_table.h) and queues a copy of the request for the pool its row names, keyed by its
// "signature_app"; a request the queue cannot take gets the error reply "Server busy: ..." at once. A
// request sent again with the token of a recent one is not queued again (server/repeated_request.h). The
// message loop never does the work itself. With --owner-only (server_limits.owner_only) a learn or think
// request from a process that does not own its signature's bus name is refused before all that: a waiting
// sender gets 'boko' "Refused: ..." as the reply to its send, in place of 'rslt'; an asynchronous one is
// logged and dropped.
//
// Besides the bus, a client process may ask for a direct line and send its thinks there
// (server/direct_lines.h); each line's own thread serves them.
//
// A quit (the quit request, or SIGTERM) first stops every running learn with "Server quitting"
// (server/running_learns.h); Stop_Workers then gives the requests still waiting the same text and waits a
// bounded time for the workers to end.
//
// Thread rules: made, run and destroyed on the main thread. Workers share nothing with it but the
// read-only globals, the queues and the memory budget (server/memory_budget.h).
#pragma once

#include <memory>
#include <string>

#include "platform/application.h"
#include "platform/message.h"
#include "server/direct_lines.h"
#include "server/request_table.h"
#include "server/work_queue.h"
#include "server/worker_pool.h"

class CognifluxApp;

extern CognifluxApp* my_app;      // the one application object, set by main
extern const char* const MY_SIG;  // "application/x-vnd.Varlen_Cogniflux"

class CognifluxApp : public BApplication {
 public:
  // `data_dir` is the boot volume's root directory; it is created only when this is the only instance.
  explicit CognifluxApp(const std::string& data_dir);
  ~CognifluxApp() override;

  void MessageReceived(BMessage* message) override;
  // A request for a direct line ('opln'): answered by the lines (server/direct_lines.h) once the workers
  // run, refused with "Server quitting" before or after.
  void LineRequested(BMessage* request, BMessage* answer, int* fd) override;
  // Records that the loop ends on a quit request (the loop also ends, without one, when the bus is lost).
  bool QuitRequested() override;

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
  static constexpr bigtime_t kStopWait = 3'000'000;

  // For the loop's own requests (server/control_requests.h): the queues (null when the workers never
  // started), the data directory and the system_time() of the start.
  WorkQueue* Learn_Queue() { return learn_queue_.get(); }
  WorkQueue* Think_Queue() { return think_queue_.get(); }
  const std::string& Data_Directory() const { return data_dir_; }
  DirectLines* Lines() { return lines_.get(); }
  bigtime_t Start_Time() const { return start_time_; }

 private:
  // With --owner-only: true when `request` (of `kind`) comes from a process that does not own its
  // signature's bus name; it has then been answered or dropped, and logged.
  bool Refused_Not_Owner(const RequestKind& kind, BMessage* request);

  const std::string data_dir_;
  const bigtime_t start_time_;
  bool started_ = false;
  bool duplicate_ = false;
  bool quit_requested_ = false;
  std::unique_ptr<WorkQueue> learn_queue_;
  std::unique_ptr<WorkQueue> think_queue_;
  std::unique_ptr<WorkerPool> learn_pool_;
  std::unique_ptr<WorkerPool> think_pool_;
  std::unique_ptr<DirectLines> lines_;
};
