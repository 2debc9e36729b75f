// ServerTest: the fixture of the end-to-end tests. Each test gets the real cogniflux-server on the test
// program's private bus (one dbus-daemon per test program), with a fresh data directory, and a client
// application (ReplyCollector) under a test signature that collects the replies.
//
// The fixture also points this process's boot volume at the server's data directory, so tests can read
// the store's files and attributes through the platform layer, as the server wrote them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/message.h"
#include "tests/server/reply_collector.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace e2e {

using Vectors = std::vector<std::vector<double>>;

inline constexpr const char* kClient = "application/x-vnd.cogniflux-e2e";

// A learn request with the protocol's fields (layers as 'LONG', each vector one 'DBLE' item).
BMessage Learn_Request(const char* signature, const std::vector<int32>& layers, const Vectors& inputs,
                       const Vectors& outputs, double learning_rate = 0.5, double momentum = 0.9,
                       double tolerance = 0.1);
// A think request; no "generation" field when `generation` is empty.
BMessage Think_Request(const char* signature, const Vectors& inputs, std::optional<int32> generation = {});
void Add_Vector(BMessage* message, const char* name, const std::vector<double>& values);
// What a shell command (run with sh -c) printed on its standard output and standard error; *status gets its
// wait status.
std::string Shell(const std::string& command, int* status);

// The vectors one after the other, as the typed interface takes them.
std::vector<double> Flat(const Vectors& vectors);

// The XOR patterns.
Vectors Xor_Inputs();
Vectors Xor_Outputs();

// One file of the settings directory, with its attributes as the catalogue holds them.
struct StoredFile {
  std::string leaf;
  std::optional<int32> generation;
  std::optional<std::string> signature;
  std::optional<int64> id;
  std::string content;
};

// Expects `after` to be the files of `before`, each with its leaf, generation and content: nothing stored changed.
void Expect_Same_Files(const std::vector<StoredFile>& before, const std::vector<StoredFile>& after);

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server on data_ with these extra options (and `child`'s environment) and waits until its loop
  // answers.
  void StartServer(const std::vector<std::string>& options = {}, const test_support::ChildOptions& child = {});
  // Asks the server to quit (SIGTERM) and expects it to end with status 0.
  void StopServer();

  // Sends asynchronously (no acknowledgement expected).
  void Send(BMessage message);
  // Sends synchronously and gives the server's answer ('rslt' or '_NRP').
  BMessage Send_Waiting(BMessage message);
  // The next message of what-code `what` (0: any) that the client received.
  std::optional<BMessage> Reply(uint32 what = 0, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends `request` and waits for its worker reply, skipping progress messages: the 'boko' text, or
  // "leok"/"thok"/"evok" for the other replies.
  std::string Outcome(BMessage request);

  // The files in the settings directory, by leaf name.
  std::vector<StoredFile> Files() const;
  // The files of one client, oldest generation first.
  std::vector<StoredFile> Files_Of(const std::string& signature) const;
  std::string Settings_Directory() const;

  test_support::TempDir data_{"cogniflux-e2e"};
  std::unique_ptr<test_support::ChildProcess> server_;
  std::unique_ptr<test_support::ReplyCollector> client_;
};

}  // namespace e2e
