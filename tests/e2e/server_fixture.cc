/*
 * Builds learn and think requests, runs the server as a child process, exchanges messages with it
 * and reads back what it stored. SetUp goes in a fixed order: the bus must exist, then the boot
 * volume is pointed at the data directory, then the client registers, and only then does the
 * server start. Send delivers a request without waiting, and the answer is later taken from
 * client_ by Reply or Outcome, while Send_Waiting gets its answer directly. StopServer and
 * StartServer can be paired within a test to restart on the same data directory.
 */
#include "tests/e2e/server_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>

#include "platform/bus_name.h"
#include "platform/fs_attr.h"
#include "platform/messenger.h"
#include "platform/volume.h"
#include "protocol/protocol.h"
#include "server/store/file_network_store.h"
#include "server/store/settings_directory.h"
#include "tests/support/private_bus_environment.h"

namespace e2e {

namespace {

// Registered during static initialisation, so GoogleTest sets up the bus before the first test.
// GoogleTest owns the object and deletes it; this pointer only borrows it.
test_support::PrivateBusEnvironment* const bus_environment = static_cast<test_support::PrivateBusEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new test_support::PrivateBusEnvironment));

std::string Server_Bus_Name() {
  std::string name;
  bus_name_for_signature(protocol::kServerSignature, &name);
  return name;
}

}  // namespace

void Add_Vector(BMessage* message, const char* name, const std::vector<double>& values) {
  // The size is in bytes: two values make one 16-byte item. Repeated calls with the same name add
  // further items, one per vector.
  message->AddData(name, B_DOUBLE_TYPE, values.data(), ssize_t(values.size() * sizeof(double)));
}

std::string Shell(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  *status = pclose(pipe);
  return output;
}

BMessage Learn_Request(const char* signature, const std::vector<int32>& layers, const Vectors& inputs,
                       const Vectors& outputs, double learning_rate, double momentum, double tolerance) {
  using namespace protocol;
  BMessage m(kLearnRequest);
  m.AddString(kSignatureApp, signature);
  m.AddDouble(kLearningRate, learning_rate);
  m.AddDouble(kMomentumTerm, momentum);
  m.AddDouble(kTolerance, tolerance);
  // Repeated adds under one name keep their order, so {2, 4, 1} becomes items 0, 1 and 2.
  for (int32 size : layers) m.AddInt32(kNeuronsInLayer, size);
  for (const auto& v : inputs) Add_Vector(&m, kInputValues, v);
  for (const auto& v : outputs) Add_Vector(&m, kOutputValues, v);
  return m;
}

BMessage Think_Request(const char* signature, const Vectors& inputs, std::optional<int32> generation) {
  BMessage m(protocol::kThinkRequest);
  m.AddString(protocol::kSignatureApp, signature);
  // Tests for presence, not for zero: an explicit 0 or a negative generation is still sent.
  if (generation) m.AddInt32(protocol::kGeneration, *generation);
  for (const auto& v : inputs) Add_Vector(&m, protocol::kInputValues, v);
  return m;
}

Vectors Xor_Inputs() { return {{0, 0}, {0, 1}, {1, 0}, {1, 1}}; }
Vectors Xor_Outputs() { return {{0}, {1}, {1}, {0}}; }

void ServerTest::SetUp() {
  ASSERT_NE(bus_environment->bus(), nullptr);
  ASSERT_EQ(set_boot_volume_root(data_.path().c_str()), B_OK);
  client_ = std::make_unique<test_support::ReplyCollector>(kClient);
  ASSERT_EQ(client_->InitCheck(), B_OK);
  StartServer();
}

// Runs even when SetUp failed halfway, so either pointer may be null here. The client outlives the
// server, which can still reply to it while quitting.
void ServerTest::TearDown() {
  StopServer();
  client_.reset();
}

// A failed ASSERT here returns only from this function; the calling test carries on unless it
// checks for the failure.
void ServerTest::StartServer(const std::vector<std::string>& options, const test_support::ChildOptions& child) {
  server_ = std::make_unique<test_support::ChildProcess>();
  std::vector<std::string> args = {"--data-dir", data_.path()};
  args.insert(args.end(), options.begin(), options.end());
  std::string error;
  ASSERT_TRUE(server_->Start(COGNIFLUX_SERVER_PATH, args, child, &error)) << error;
  ASSERT_TRUE(bus_environment->bus()->WaitForName(Server_Bus_Name(), std::chrono::seconds(30))) << server_->Stderr();
  // The loop answers only once the constructor has prepared the store.
  BMessage answer = Send_Waiting(BMessage(four_cc("ping")));
  ASSERT_EQ(answer.what, protocol::kAcknowledgement) << server_->Stderr();
}

void ServerTest::StopServer() {
  // Makes a second call harmless, as when a test has stopped the server itself before TearDown.
  // server_ is kept afterwards, so its standard error can still be read.
  if (!server_ || !server_->Running()) return;
  server_->Signal(SIGTERM);
  const test_support::ChildProcess::Status status = server_->Wait(std::chrono::seconds(60));
  EXPECT_TRUE(status.exited && status.exit_code == 0) << status.Describe() << "\n" << server_->Stderr();
}

void ServerTest::Send(BMessage message) {
  BMessenger server(protocol::kServerSignature);
  // The cast picks the overload that takes a reply handler; a bare nullptr would also fit the one
  // that takes a reply message.
  ASSERT_EQ(server.SendMessage(&message, static_cast<BHandler*>(nullptr)), B_OK);
}

BMessage ServerTest::Send_Waiting(BMessage message) {
  BMessenger server(protocol::kServerSignature);
  BMessage reply;
  // Both timeouts are in microseconds: 30 s to deliver and 30 s for the reply.
  EXPECT_EQ(server.SendMessage(&message, &reply, 30'000'000, 30'000'000), B_OK);
  return reply;
}

std::optional<BMessage> ServerTest::Reply(uint32 what, std::chrono::milliseconds timeout) {
  return client_->Next(what, timeout);
}

// Takes whichever message comes next without matching it to the request, so no earlier request may
// still be awaiting its reply.
std::string ServerTest::Outcome(BMessage request) {
  Send(std::move(request));
  for (;;) {
    std::optional<BMessage> reply = Reply();
    if (!reply) return "(no reply)";
    // Each progress message starts a new 60 s wait, so a long learn does not time out while it
    // keeps reporting.
    if (reply->what == protocol::kLearnProgress) continue;
    if (reply->what == protocol::kErrorReply) {
      const char* text = reply->FindString(protocol::kCognfluxErr);
      return text ? text : "(boko without text)";
    }
    if (reply->what == protocol::kLearnReply) return "leok";
    if (reply->what == protocol::kThinkReply) return "thok";
    if (reply->what == protocol::kEvaluateReply) return "evok";
    return "(unexpected message)";
  }
}

std::string ServerTest::Settings_Directory() const { return data_.path() + "/home/config/settings/cogniflux"; }

std::vector<StoredFile> ServerTest::Files() const {
  std::vector<StoredFile> files;
  // A directory that cannot be opened gives an empty list, not a failure.
  if (DIR* dir = opendir(Settings_Directory().c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string leaf = entry->d_name;
      // The store's network files only: not their sidecars, nor what start-up put into lost+found.
      if (leaf == "." || leaf == ".." || leaf == "lost+found" || leaf.find(".cfx-tags") != std::string::npos) continue;
      StoredFile file;
      file.leaf = leaf;
      file.content = test_support::ReadWholeFile(Settings_Directory() + "/" + leaf);
      const int fd = fs_open(Store_Path(leaf).c_str(), O_RDONLY);
      // A file whose attributes cannot be opened is still listed, with its content but no
      // attributes.
      if (fd >= 0) {
        int32 generation = 0;
        // Only a full 4-byte read counts, so a missing attribute stays empty and differs from a
        // stored generation 0.
        if (fs_read_attr(fd, attribute1, B_INT32_TYPE, 0, &generation, 4) == 4) file.generation = generation;
        char signature[512] = {};
        // Reads at most 511 bytes into the zeroed buffer, so the text is always terminated.
        if (fs_read_attr(fd, attribute2, B_STRING_TYPE, 0, signature, sizeof signature - 1) > 0) {
          file.signature = signature;
        }
        int64 id = 0;
        if (fs_read_attr(fd, attribute3, B_INT64_TYPE, 0, &id, 8) == 8) file.id = id;
        fs_close(fd);
      }
      files.push_back(file);
    }
    closedir(dir);
  }
  // readdir promises no order; Expect_Same_Files compares by index and relies on this one.
  std::sort(files.begin(), files.end(), [](const StoredFile& a, const StoredFile& b) { return a.leaf < b.leaf; });
  return files;
}

std::vector<double> Flat(const Vectors& vectors) {
  std::vector<double> flat;
  for (const auto& v : vectors) flat.insert(flat.end(), v.begin(), v.end());
  return flat;
}

void Expect_Same_Files(const std::vector<StoredFile>& before, const std::vector<StoredFile>& after) {
  // Must be fatal, because the loop indexes `before` by the size of `after`.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].leaf, before[i].leaf);
    EXPECT_EQ(after[i].generation, before[i].generation);
    EXPECT_EQ(after[i].content, before[i].content);
  }
}

std::vector<StoredFile> ServerTest::Files_Of(const std::string& signature) const {
  std::vector<StoredFile> files;
  for (const StoredFile& f : Files()) {
    // A file without a signature attribute matches no client, not even an empty signature.
    if (f.signature == signature) files.push_back(f);
  }
  // An empty generation sorts before every number.
  std::sort(files.begin(), files.end(),
            [](const StoredFile& a, const StoredFile& b) { return a.generation < b.generation; });
  return files;
}

}  // namespace e2e
