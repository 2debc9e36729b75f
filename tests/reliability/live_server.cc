/*
 * Runs the real server as a child process, builds and sends the requests the tests make of it, and
 * inspects what it leaves on disk. Start comes first and returns once a ping is acknowledged; the
 * senders then reach whichever server holds the bus name, independent of the LiveServer object.
 * Send does not wait for an answer, whereas Send_Waiting returns the code of the direct reply. The
 * store and catalogue helpers take only the data directory, so they read the files themselves and
 * ask the server nothing.
 */
#include "tests/reliability/live_server.h"

#include <dirent.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include "backprop/cogniflux_network.h"
#include "platform/bus_name.h"
#include "platform/entry.h"
#include "platform/messenger.h"
#include "platform/os.h"
#include "platform/query.h"
#include "platform/volume.h"
#include "protocol/protocol.h"

#ifndef COGNIFLUX_SERVER_PATH
#error "COGNIFLUX_SERVER_PATH must name the cogniflux-server program"
#endif

namespace reliability {

namespace {

// Appended both to the data directory and to /boot, so direct listings and queries look at the
// same folder.
constexpr const char* kSettings = "/home/config/settings/cogniflux";

std::string Server_Bus_Name() {
  std::string name;
  bus_name_for_signature(protocol::kServerSignature, &name);
  return name;
}

}  // namespace

LiveServer::LiveServer(std::string data_dir) : data_dir_(std::move(data_dir)) {}

LiveServer::~LiveServer() = default;  // ChildProcess kills and reaps a child that still runs

// Each call replaces the previous child with a new one on the same data directory, which is how a
// test restarts the server over its existing store. *error is set here only when the wait for the
// ping fails.
bool LiveServer::Start(const std::vector<std::string>& options, std::string* error) {
  process_ = std::make_unique<test_support::ChildProcess>();
  std::vector<std::string> args = {"--data-dir", data_dir_};
  args.insert(args.end(), options.begin(), options.end());
  if (!process_->Start(COGNIFLUX_SERVER_PATH, args, {}, error)) return false;
  // The name is taken before the store is ready; the loop answers only once the constructor is done.
  const std::string name = Server_Bus_Name();
  // The pauses alone allow about 60 s (600 times 0.1 s); a ping that gets no answer can add its
  // own timeouts to that.
  for (int attempt = 0; attempt < 600; ++attempt) {
    // A child that has already ended cannot come up, so its stderr is reported at once instead of
    // after the whole wait.
    if (!process_->Running() || process_->Wait(std::chrono::milliseconds(0)).exited) break;
    BMessenger server(protocol::kServerSignature);
    if (server.IsValid() && Send_Waiting(BMessage(four_cc("ping")), 5'000'000) == protocol::kAcknowledgement) {
      return true;
    }
    snooze(100'000);
  }
  *error = "the server did not come up on " + name + ":\n" + process_->Stderr();
  return false;
}

bool LiveServer::Wait_For_Log(const std::string& text, std::chrono::milliseconds timeout) {
  return process_ != nullptr && process_->WaitForOutput(text, timeout, /*from_stderr=*/true);
}

// Asks for an orderly end and allows 60 s for it; the caller must look at the status to learn
// whether the server really ended.
test_support::ChildProcess::Status LiveServer::Stop() {
  if (process_ && process_->Running()) process_->Signal(SIGTERM);
  return Wait(std::chrono::seconds(60));
}

// SIGKILL cannot be caught, so the server gets no chance to finish a write or clean up. The wait
// lets the old process disappear before a test starts the next one on the same directory.
void LiveServer::Kill() {
  if (!process_ || !process_->Running()) return;
  process_->Signal(SIGKILL);
  process_->Wait(std::chrono::seconds(30));
}

test_support::ChildProcess::Status LiveServer::Wait(std::chrono::milliseconds timeout) {
  if (!process_) return {};
  return process_->Wait(timeout);
}

bool LiveServer::Running() const { return process_ && process_->Running(); }
pid_t LiveServer::Pid() const { return process_ ? process_->Pid() : -1; }
std::string LiveServer::Stderr() const { return process_ ? process_->Stderr() : std::string(); }

// Gives -1 when the server is not running or no VmRSS line is found; a line "VmRSS: 5120 kB" gives
// 5120.
long LiveServer::Resident_Kib() const {
  if (!Running()) return -1;
  std::ifstream status("/proc/" + std::to_string(Pid()) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = -1;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

// Returns 0 when sending fails or times out. The timeout, in microseconds, applies to delivery and
// reply separately, so a call may last nearly twice as long.
uint32 Send_Waiting(BMessage message, bigtime_t timeout) {
  BMessenger server(protocol::kServerSignature);
  BMessage reply;
  if (server.SendMessage(&message, &reply, timeout, timeout) != B_OK) return 0;
  return reply.what;
}

// B_OK means only that the message was sent: a request the server refuses can still return it. The
// cast picks the overload that takes a reply handler and does not wait.
status_t Send(BMessage message) {
  BMessenger server(protocol::kServerSignature);
  return server.SendMessage(&message, static_cast<BHandler*>(nullptr));
}

// The whole vector becomes one item, so a second call under the same name adds a second vector:
// two vectors of three doubles are two items of 24 bytes.
void Add_Vector(BMessage* message, const char* name, const std::vector<double>& values) {
  message->AddData(name, B_DOUBLE_TYPE, values.data(), ssize_t(values.size() * sizeof(double)));
}

BMessage Learn_Request(const std::string& signature, const std::vector<int32>& layers, const Vectors& inputs,
                       const Vectors& outputs, const std::string& token, int32 seed, int32 max_passes) {
  using namespace protocol;
  BMessage m(kLearnRequest);
  m.AddString(kSignatureApp, signature.c_str());
  m.AddDouble(kLearningRate, 0.5);
  m.AddDouble(kMomentumTerm, 0.5);
  m.AddDouble(kTolerance, 0.2);
  for (int32 size : layers) m.AddInt32(kNeuronsInLayer, size);
  for (const auto& v : inputs) Add_Vector(&m, kInputValues, v);
  for (const auto& v : outputs) Add_Vector(&m, kOutputValues, v);
  m.AddInt32(kMaxPasses, max_passes);
  m.AddInt32(kRandomSeed, seed);
  // An empty token leaves the field out altogether rather than sending an empty string.
  if (!token.empty()) m.AddString(kRequestToken, token.c_str());
  return m;
}

BMessage Think_Request(const std::string& signature, const Vectors& inputs, const std::string& token,
                       std::optional<int32> generation) {
  using namespace protocol;
  BMessage m(kThinkRequest);
  m.AddString(kSignatureApp, signature.c_str());
  // Without a generation the field is absent and the choice is left to the server.
  if (generation) m.AddInt32(kGeneration, *generation);
  for (const auto& v : inputs) Add_Vector(&m, kInputValues, v);
  if (!token.empty()) m.AddString(kRequestToken, token.c_str());
  return m;
}

BMessage Small_Learn(const std::string& signature, const std::string& token, int32 seed) {
  return Learn_Request(signature, {2, 2, 1}, {{1, 0}, {0, 1}, {1, 1}}, {{0.8}, {0.3}, {0.6}}, token, seed);
}

std::string Describe_Reply(const BMessage& reply) {
  using namespace protocol;
  if (reply.what == kLearnReply) return "leok";
  if (reply.what == kThinkReply) return "thok";
  if (reply.what == kErrorReply) {
    const char* text = reply.FindString(kCognfluxErr);
    return std::string("boko: ") + (text ? text : "(no text)");
  }
  // Any other code is spelled from its high byte down: 0x70696E67 reads "ping".
  const uint32 w = reply.what;
  return std::string{char(w >> 24), char(w >> 16), char(w >> 8), char(w)};
}

std::string Settings_Dir(const std::string& data_dir) { return data_dir + kSettings; }

// A directory that cannot be opened gives an empty list. Whatever is neither a sidecar nor
// lost+found is listed, so a stray leftover file shows up in the tests' counts.
std::vector<std::string> Store_Leaves(const std::string& data_dir) {
  std::vector<std::string> leaves;
  if (DIR* dir = opendir(Settings_Dir(data_dir).c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string leaf = entry->d_name;
      const bool sidecar_or_folder = leaf == "lost+found" || leaf.find(".cfx-tags") != std::string::npos;
      if (leaf != "." && leaf != ".." && !sidecar_or_folder) leaves.push_back(leaf);
    }
    closedir(dir);
  }
  // readdir promises no order; sorting lets two listings be compared directly.
  std::sort(leaves.begin(), leaves.end());
  return leaves;
}

status_t Query_Leaves(const std::string& data_dir, const std::string& signature, int32 generation,
                      std::vector<std::string>* leaves) {
  leaves->clear();
  // Makes /boot stand for this data directory, which the path built below depends on.
  status_t status = set_boot_volume_root(data_dir.c_str());
  if (status != B_OK) return status;
  const std::string settings = std::string("/boot") + kSettings + "/";
  BVolume volume(dev_for_path(settings.c_str()));
  if ((status = volume.InitCheck()) != B_OK) return status;
  BQuery query;
  // The think query of the store: ((generation = g) and (id = 0)) and (signature = S).
  if ((status = query.SetVolume(&volume)) != B_OK) return status;
  // The predicate is pushed in postfix order: attribute, value and B_EQ form a term, and each
  // B_AND joins the two before it.
  query.PushAttr("CFLUX:Generation");
  query.PushInt32(generation);
  query.PushOp(B_EQ);
  query.PushAttr("CFLUX:Id");
  query.PushInt64(0);
  query.PushOp(B_EQ);
  query.PushOp(B_AND);
  query.PushAttr("CFLUX:SignApp");
  query.PushString(signature.c_str());
  query.PushOp(B_EQ);
  query.PushOp(B_AND);
  if ((status = query.Fetch()) != B_OK) return status;
  BEntry entry;
  while ((status = query.GetNextEntry(&entry)) == B_OK) {
    char name[B_FILE_NAME_LENGTH] = {};
    if ((status = entry.GetName(name)) != B_OK) return status;
    leaves->push_back(name);
  }
  // Running out of entries is the normal end of the loop, so it counts as success, even with no
  // match.
  return status == B_ENTRY_NOT_FOUND ? B_OK : status;
}

bool Network_Loads(const std::string& path, std::string* why) {
  Server_Network network(path.c_str());
  if (!network.Load_Ok()) *why = network.Load_Error();
  return network.Load_Ok();
}

// Returns "ok" for a sound catalogue, otherwise a text saying what failed. Opening read-only also
// keeps a missing catalogue from being created by the check.
std::string Catalogue_Integrity(const std::string& data_dir) {
  const std::string path = data_dir + "/.cogniflux/catalogue.sqlite3";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string problem = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    // SQLite can hand back a handle even when opening fails, and it must be closed; closing null
    // does nothing.
    sqlite3_close(db);
    return problem;
  }
  // A running server may hold a lock on the catalogue, so wait up to 10 s for it.
  sqlite3_busy_timeout(db, 10'000);
  std::string result;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) != SQLITE_OK) {
    result = std::string("cannot check: ") + sqlite3_errmsg(db);
  } else {
    int rc;
    // A sound database gives the single row "ok"; a damaged one can give a row per problem, joined
    // here with semicolons.
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      if (!result.empty()) result += "; ";
      result += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    if (rc != SQLITE_DONE) result += std::string(" (check ended: ") + sqlite3_errmsg(db) + ")";
  }
  // The statement must go before the connection, since sqlite3_close refuses while one is open.
  // Finalizing null, after a failed prepare, is harmless.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return result;
}

}  // namespace reliability
