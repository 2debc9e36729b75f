// LiveServer and the store probes: what the load and fault tests need to drive one real cogniflux-server
// through the wire and to look at what it left on disk afterwards, as any other program could.
//
// LiveServer owns one server process on a data directory (started with --data-dir) on the session bus this
// process uses (a PrivateBus in tests). It can be stopped (SIGTERM), killed (SIGKILL) and started again on
// the same directory. The probes read the network store from outside the server: the files of the settings
// directory, the platform's query over the catalogue ("CFLUX:Generation", "CFLUX:SignApp", "CFLUX:Id"), the
// network loader, and SQLite's integrity check of the catalogue, opened read-only.
//
// Thread rules: a LiveServer is used from one thread. The request builders are pure. The probes set the
// boot volume of this process to the data directory; call them while no other thread of the test uses it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/message.h"
#include "tests/support/child_process.h"

namespace reliability {

using Vectors = std::vector<std::vector<double>>;

class LiveServer {
 public:
  explicit LiveServer(std::string data_dir);
  ~LiveServer();  // kills a server that still runs
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  // Starts the server and waits until its loop acknowledges a synchronous message. False with a reason
  // (the server's stderr included) in *error when it does not come up within a minute.
  bool Start(const std::vector<std::string>& options, std::string* error);
  // SIGTERM, then waits for the end; the exit status.
  test_support::ChildProcess::Status Stop();
  // SIGKILL and reap: a crash at this very moment.
  void Kill();
  // Waits for the server to end by itself.
  test_support::ChildProcess::Status Wait(std::chrono::milliseconds timeout);
  bool Running() const;
  pid_t Pid() const;
  std::string Stderr() const;
  // Waits until the server's standard error holds `text` (its log lines may come just after its reply).
  bool Wait_For_Log(const std::string& text, std::chrono::milliseconds timeout);
  // The server's resident set (VmRSS of /proc/<pid>/status) in KiB; -1 when it cannot be read.
  long Resident_Kib() const;

  const std::string& Data_Dir() const { return data_dir_; }

 private:
  std::string data_dir_;
  std::unique_ptr<test_support::ChildProcess> process_;
};

// Sends a synchronous message to the server and gives its answer's what-code (0 when the send failed).
uint32 Send_Waiting(BMessage message, bigtime_t timeout = 30'000'000);
// Sends asynchronously; the send's status.
status_t Send(BMessage message);

// A learn request of the protocol, each vector one 'DBLE' item; max_passes and random_seed always set, so
// every request is bounded and reproducible; `token` goes into "request_token" unless empty.
BMessage Learn_Request(const std::string& signature, const std::vector<int32>& layers, const Vectors& inputs,
                       const Vectors& outputs, const std::string& token = "", int32 seed = 1,
                       int32 max_passes = 20000);
// A think request; "generation" only when given.
BMessage Think_Request(const std::string& signature, const Vectors& inputs, const std::string& token = "",
                       std::optional<int32> generation = {});
void Add_Vector(BMessage* message, const char* name, const std::vector<double>& values);

// A small learn request that converges within its pass bound for every seed used by the tests: a 2-2-1
// network on three patterns.
BMessage Small_Learn(const std::string& signature, const std::string& token = "", int32 seed = 1);

// "leok", "thok", "boko: <text>", or the what-code as text for anything else.
std::string Describe_Reply(const BMessage& reply);

// The settings directory of the store under a data directory.
std::string Settings_Dir(const std::string& data_dir);
// Leaf names in the settings directory, sorted, without the sidecars ("<leaf>.cfx-tags") and lost+found.
std::vector<std::string> Store_Leaves(const std::string& data_dir);
// The leaves the store's think query finds for (signature, generation) on that data directory, in the
// order the query gives them. B_OK or the first failing status of the query.
status_t Query_Leaves(const std::string& data_dir, const std::string& signature, int32 generation,
                      std::vector<std::string>* leaves);
// Whether the file loads as a network (Load_Ok()), with the reason when it does not.
bool Network_Loads(const std::string& path, std::string* why);
// "ok" when SQLite's PRAGMA integrity_check passes on the catalogue of the data directory (opened
// read-only), else what it reports.
std::string Catalogue_Integrity(const std::string& data_dir);

}  // namespace reliability
