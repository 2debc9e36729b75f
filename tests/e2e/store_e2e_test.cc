// The network store seen from clients: generations, think by generation, exact signatures, clients that
// leave each other alone, a second server instance, and the leftovers of unfinished saves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs_attr.h"
#include "platform/volume.h"
#include "protocol/protocol.h"
#include "server/store/file_network_store.h"
#include "server/store/settings_directory.h"
#include "tests/e2e/server_fixture.h"
#include "tests/support/private_bus.h"

namespace e2e {
namespace {

using namespace protocol;

// A 1-1 network trained on one pattern until its output is within 0.02 of `target`.
BMessage Learn_Target(const char* signature, double target) {
  BMessage m = Learn_Request(signature, {1, 1}, {{1}}, {{target}}, 0.5, 0.5, 0.02);
  m.AddInt32(kMaxPasses, 100000);
  m.AddInt32(kRandomSeed, 3);
  return m;
}

class StoreTest : public ServerTest {
 protected:
  // Thinks on input 1 and gives the output, or -1 with the error text in *error.
  double Output(std::optional<int32> generation, std::string* error = nullptr,
                test_support::ReplyCollector* client = nullptr, const char* signature = kClient) {
    Send(Think_Request(signature, {{1}}, generation));
    std::optional<BMessage> reply = (client ? client : client_.get())->Next();
    if (!reply) {
      if (error) *error = "(no reply)";
      return -1;
    }
    if (reply->what == kErrorReply) {
      if (error) *error = reply->FindString(kCognfluxErr);
      return -1;
    }
    return reply->FindDouble(kIThink);
  }
};

TEST_F(StoreTest, SixLearnsLeaveGenerationsZeroToMinusFourAndDropTheFirst) {
  const std::vector<double> targets = {0.15, 0.3, 0.45, 0.6, 0.75, 0.9};
  std::string first_leaf;
  for (size_t i = 0; i < targets.size(); ++i) {
    ASSERT_EQ(Outcome(Learn_Target(kClient, targets[i])), "leok") << i;
    if (i == 0) {
      ASSERT_EQ(Files().size(), 1u);
      first_leaf = Files()[0].leaf;
    }
  }
  const std::vector<StoredFile> files = Files_Of(kClient);
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(Files().size(), 5u);
  for (int32 i = 0; i < 5; ++i) {
    EXPECT_EQ(files[size_t(i)].generation, i - 4);
    EXPECT_EQ(files[size_t(i)].id, 0);
    EXPECT_NE(files[size_t(i)].leaf, first_leaf);
  }
  // Generation 0 is the newest network, -1 the one before, -4 the second one trained.
  EXPECT_NEAR(Output(std::nullopt), 0.9, 0.02);
  EXPECT_NEAR(Output(0), 0.9, 0.02);
  EXPECT_NEAR(Output(-1), 0.75, 0.02);
  EXPECT_NEAR(Output(-4), 0.3, 0.02);
  std::string error;
  EXPECT_EQ(Output(1, &error), -1);
  EXPECT_EQ(error, "Entry of NetworkFile Not Found");
  EXPECT_EQ(Output(-5, &error), -1);
  EXPECT_EQ(error, "Entry of NetworkFile Not Found");
}

TEST_F(StoreTest, AGenerationOfAnotherTypeMeansTheNewest) {
  ASSERT_EQ(Outcome(Learn_Target(kClient, 0.3)), "leok");
  ASSERT_EQ(Outcome(Learn_Target(kClient, 0.6)), "leok");
  BMessage think = Think_Request(kClient, {{1}});
  think.AddDouble(kGeneration, -1.0);
  Send(think);
  std::optional<BMessage> reply = Reply();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->what, kThinkReply) << reply->FindString(kCognfluxErr);
  EXPECT_NEAR(reply->FindDouble(kIThink), 0.6, 0.02);
  EXPECT_NEAR(Output(-1), 0.3, 0.02);
}

TEST_F(StoreTest, ConcurrentLearnsAndThinksOfOneClientKeepTheGenerationsWhole) {
  ASSERT_EQ(Outcome(Learn_Target(kClient, 0.5)), "leok");
  // Seven learn requests at once, with think requests of generation 0 among them: every think finds a
  // network, and no two files end with the same generation.
  for (int i = 0; i < 7; ++i) {
    Send(Learn_Target(kClient, 0.2 + 0.1 * i));
    Send(Think_Request(kClient, {{1}}, 0));
    Send(Think_Request(kClient, {{1}}, 0));
  }
  int learned = 0, thought = 0;
  while (learned + thought < 21) {
    std::optional<BMessage> reply = Reply();
    ASSERT_TRUE(reply);
    ASSERT_NE(reply->what, kErrorReply) << reply->FindString(kCognfluxErr);
    (reply->what == kLearnReply ? learned : thought)++;
  }
  EXPECT_EQ(learned, 7);
  std::vector<int32> generations;
  for (const StoredFile& f : Files_Of(kClient)) generations.push_back(f.generation.value_or(99));
  EXPECT_EQ(generations, (std::vector<int32>{-4, -3, -2, -1, 0}));
  EXPECT_EQ(Files().size(), 5u);
}

TEST_F(StoreTest, SignaturesAreCaseSensitive) {
  const char* kOtherCase = "application/X-VND.cogniflux-e2e";
  test_support::ReplyCollector other(kOtherCase);
  ASSERT_EQ(other.InitCheck(), B_OK);
  ASSERT_EQ(Outcome(Learn_Target(kClient, 0.6)), "leok");
  std::string error;
  EXPECT_EQ(Output(0, &error, &other, kOtherCase), -1);
  EXPECT_EQ(error, "Entry of NetworkFile Not Found");
  EXPECT_NEAR(Output(0), 0.6, 0.02);
}

TEST_F(StoreTest, OneClientsLearnLeavesAnothersFilesAlone) {
  const char* kOther = "application/x-vnd.cogniflux-e2e-other";
  Send(Learn_Target(kOther, 0.2));  // nobody runs under kOther: trained and stored all the same
  ASSERT_TRUE(server_->WaitForOutput("learn from \"" + std::string(kOther) + "\": OK", std::chrono::seconds(60), true));
  const std::vector<StoredFile> before = Files_Of(kOther);
  ASSERT_EQ(before.size(), 1u);
  for (double target : {0.4, 0.5, 0.6}) ASSERT_EQ(Outcome(Learn_Target(kClient, target)), "leok");
  const std::vector<StoredFile> after = Files_Of(kOther);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].leaf, before[0].leaf);
  EXPECT_EQ(after[0].generation, 0);
  EXPECT_EQ(after[0].content, before[0].content);
  EXPECT_EQ(Files_Of(kClient).size(), 3u);
}

TEST_F(StoreTest, ASecondInstanceQuitsAtStartAndCreatesNothing) {
  test_support::TempDir scratch;
  const std::string second_dir = scratch.File("second");
  test_support::ChildProcess second;
  ASSERT_TRUE(second.Start(COGNIFLUX_SERVER_PATH, {"--data-dir", second_dir}));
  const test_support::ChildProcess::Status status = second.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.exited) << status.Describe();
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(second.Stderr().find("another instance runs"), std::string::npos) << second.Stderr();
  struct stat st;
  EXPECT_NE(stat(second_dir.c_str(), &st), 0) << "the second instance created its data directory";
  // The first instance still serves.
  EXPECT_EQ(Outcome(Learn_Target(kClient, 0.5)), "leok");
}

// The temporary of a save cut short is removed; a network file without tags or sidecar is moved into
// lost+found (it may be someone's only copy), never removed.
TEST_F(StoreTest, StartUpRemovesTheLeftoversOfUnfinishedSavesAndMovesUntaggedFilesAside) {
  ASSERT_EQ(Outcome(Learn_Target(kClient, 0.5)), "leok");
  StopServer();
  const std::vector<StoredFile> kept = Files();
  ASSERT_EQ(kept.size(), 1u);
  const std::string dir = Settings_Directory() + "/";
  // A save cut short: the process named in the file has ended.
  test_support::ChildProcess ended;
  ASSERT_TRUE(ended.Start("/bin/true", {}));
  ASSERT_TRUE(ended.Wait(std::chrono::seconds(30)).exited);
  std::ofstream(dir + kSavingPrefix + std::to_string(ended.Pid()) + "-0") << "0\n2\n1\n";
  // Saved and never tagged, an hour ago.
  std::ofstream(dir + "1600000000") << "0\n2\n1\n1\n";
  const time_t then = time(nullptr) - 3600;
  const timeval times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(utimes((dir + "1600000000").c_str(), times), 0);
  std::ofstream(dir + "README") << "a user's file";
  StartServer();
  const std::vector<StoredFile> files = Files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].leaf, kept[0].leaf);
  EXPECT_EQ(files[0].generation, 0);
  EXPECT_EQ(files[1].leaf, "README");
  EXPECT_NE(server_->Stderr().find("removed 1 leftover of unfinished saves"), std::string::npos) << server_->Stderr();
  EXPECT_NE(server_->Stderr().find("moved into lost+found: 1600000000"), std::string::npos) << server_->Stderr();
  EXPECT_EQ(test_support::ReadWholeFile(dir + "lost+found/1600000000"), "0\n2\n1\n1\n");
  EXPECT_NEAR(Output(0), 0.5, 0.02);
}

TEST_F(StoreTest, AThinkOnAFileThatDoesNotLoadIsRefusedClearly) {
  ASSERT_EQ(Outcome(Learn_Target(kClient, 0.5)), "leok");
  const std::vector<StoredFile> files = Files();
  ASSERT_EQ(files.size(), 1u);
  // Cut the network file short behind the server's back (the attributes stay with the file).
  const std::string path = Settings_Directory() + "/" + files[0].leaf;
  ASSERT_EQ(truncate(path.c_str(), off_t(files[0].content.size() / 2)), 0);
  std::string error;
  EXPECT_EQ(Output(0, &error), -1);
  EXPECT_EQ(error, "NetworkFile could not be loaded");

  // The log gives the loader's reason as the loader escaped it, once.
  std::ofstream(path, std::ios::trunc) << "\"q\x01\n";
  EXPECT_EQ(Output(0, &error), -1);
  EXPECT_EQ(error, "NetworkFile could not be loaded");
  // The reply goes out before the log line is written.
  EXPECT_TRUE(server_->WaitForOutput("found \"\"q\\x01\"", std::chrono::seconds(30), true)) << server_->Stderr();
}

// Not on the fixture: this test gives the server a bus of its own and takes it away.
TEST(ServerLifeTest, LosingTheBusEndsTheServerWithAFailure) {
  test_support::TempDir data;
  auto bus = std::make_unique<test_support::PrivateBus>();  // the server inherits this bus's address
  ASSERT_TRUE(bus->ok()) << bus->error();
  test_support::ChildProcess server;
  ASSERT_TRUE(server.Start(COGNIFLUX_SERVER_PATH, {"--data-dir", data.path()}));
  ASSERT_TRUE(server.WaitForOutput("serving", std::chrono::seconds(30), true)) << server.Stderr();
  bus->Stop();
  const test_support::ChildProcess::Status status = server.Wait(std::chrono::seconds(60));
  EXPECT_TRUE(status.exited) << status.Describe();
  EXPECT_EQ(status.exit_code, 1) << server.Stderr();
  EXPECT_NE(server.Stderr().find("quitting: the session bus is gone"), std::string::npos) << server.Stderr();
  bus.reset();
}

}  // namespace
}  // namespace e2e
