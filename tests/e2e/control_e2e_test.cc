// The control requests through the server: a cancel stops running and queued learns and stores nothing, a
// quit tells every learn why it ends, the status shows the running learns, and only the process that owns a
// signature may cancel under it (and, with --owner-only, learn and think under it).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "protocol/protocol.h"
#include "tests/e2e/server_fixture.h"

#ifndef MESSAGING_PEER
#error "MESSAGING_PEER must name the peer application of the platform tests"
#endif

namespace e2e {
namespace {

using namespace protocol;
using std::chrono::seconds;

// XOR on 2-2-1 (no bias node) never reaches the tolerance: it trains until the server's time bound.
BMessage Endless_Learn(const char* token) {
  BMessage m = Learn_Request(kClient, {2, 2, 1}, Xor_Inputs(), Xor_Outputs());
  m.AddInt32(kRandomSeed, 5);
  m.AddInt32(kProgressInterval, 50);
  m.AddString(kRequestToken, token);
  return m;
}

BMessage Control(uint32 what, const char* signature, const char* token = nullptr) {
  BMessage m(what);
  m.AddString(kSignatureApp, signature);
  if (token != nullptr) m.AddString(kRequestToken, token);
  return m;
}

class ControlTest : public ServerTest {
 protected:
  // The texts of the next `count` error replies, by request token.
  std::map<std::string, std::string> Errors(size_t count, std::chrono::milliseconds timeout = seconds(30)) {
    std::map<std::string, std::string> texts;
    while (texts.size() < count) {
      std::optional<BMessage> reply = Reply(kErrorReply, timeout);
      if (!reply) break;
      const char* token = reply->FindString(kRequestToken);
      texts[token != nullptr ? token : ""] = reply->FindString(kCognfluxErr);
    }
    return texts;
  }

  // Waits until a progress message of `token` comes: that learn is training.
  void Wait_Training(const char* token) {
    for (;;) {
      std::optional<BMessage> progress = Reply(kLearnProgress);
      ASSERT_TRUE(progress) << "no progress of " << token << "\n" << server_->Stderr();
      const char* got = progress->FindString(kRequestToken);
      if (got != nullptr && std::string(got) == token) return;
    }
  }

  int32 Cancel(const char* token = nullptr) {
    BMessage reply = Send_Waiting(Control(kCancelRequest, kClient, token));
    EXPECT_EQ(reply.what, kCancelReply) << server_->Stderr();
    int32 cancelled = -1;
    reply.FindInt32(kCancelled, &cancelled);
    return cancelled;
  }

  // Waits until the status shows `count` learns waiting in the queue (the loop queues a request after it
  // has acknowledged it).
  void Wait_Learns_Waiting(int count) {
    for (int i = 0; i < 500 && Status()["learn_waiting"] != count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(Status()["learn_waiting"], count);
  }

  // A server of one learn worker, training the endless learn "running", with the learn "queued" waiting
  // behind it; that one would converge at once, were it ever trained.
  void Start_One_Learn_Running_And_One_Queued() {
    StopServer();
    StartServer({"--learn-workers", "1"});
    Send(Endless_Learn("running"));
    Wait_Training("running");
    BMessage queued = Learn_Request(kClient, {2, 4, 1}, Xor_Inputs(), Xor_Outputs());
    queued.AddInt32(kRandomSeed, 77);
    queued.AddString(kRequestToken, "queued");
    Send(queued);
    Wait_Learns_Waiting(1);
  }

  nlohmann::json Status() {
    BMessage reply = Send_Waiting(Control(kStatusRequest, "application/x-vnd.cogniflux-e2e-anyone"));
    EXPECT_EQ(reply.what, kStatusReply) << server_->Stderr();
    const char* text = reply.FindString(kServerStatus);
    return text != nullptr ? nlohmann::json::parse(text) : nlohmann::json();
  }
};

TEST_F(ControlTest, ACancelStopsARunningLearnAtOnceAndStoresNothing) {
  Send(Endless_Learn("long"));
  Wait_Training("long");
  EXPECT_EQ(Cancel(), 1);
  EXPECT_EQ(Errors(1, seconds(1)), (std::map<std::string, std::string>{{"long", kErrTrainingCancelled}}));
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(Cancel(), 0) << "nothing left to cancel";
}

TEST_F(ControlTest, ACancelWithATokenStopsOnlyThatLearn) {
  StopServer();
  StartServer({"--learn-workers", "2"});
  Send(Endless_Learn("a"));
  Send(Endless_Learn("b"));
  Wait_Training("a");
  Wait_Training("b");
  EXPECT_EQ(Cancel("a"), 1);
  EXPECT_EQ(Errors(1), (std::map<std::string, std::string>{{"a", kErrTrainingCancelled}}));
  // The cancelled learn leaves the status once its worker is done with it, just after its reply.
  nlohmann::json running = Status()["running"];
  for (int i = 0; i < 500 && running.size() != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    running = Status()["running"];
  }
  ASSERT_EQ(running.size(), 1u) << running;
  EXPECT_EQ(running[0]["request_token"], "b");
  EXPECT_EQ(Cancel("no-such-token"), 0);
  EXPECT_EQ(Cancel(), 1);
  EXPECT_EQ(Errors(1), (std::map<std::string, std::string>{{"b", kErrTrainingCancelled}}));
  EXPECT_TRUE(Files().empty());
}

TEST_F(ControlTest, AQueuedLearnCancelledGetsTheTextAndNeverTrains) {
  Start_One_Learn_Running_And_One_Queued();
  EXPECT_EQ(Cancel("queued"), 1);
  EXPECT_EQ(Errors(1), (std::map<std::string, std::string>{{"queued", kErrTrainingCancelled}}));
  EXPECT_EQ(Status()["learn_waiting"], 0);
  EXPECT_EQ(Cancel(), 1);
  EXPECT_EQ(Errors(1), (std::map<std::string, std::string>{{"running", kErrTrainingCancelled}}));
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(server_->Stderr().find("saved as"), std::string::npos) << server_->Stderr();
}

TEST_F(ControlTest, TheStatusListsARunningLearnWithItsPassAndPatterns) {
  Send(Endless_Learn("shown"));
  Wait_Training("shown");
  const nlohmann::json status = Status();
  EXPECT_EQ(status["version"], "0.1.0");
  EXPECT_EQ(status["data_directory"], data_.path());
  EXPECT_GE(status["uptime_seconds"].get<double>(), 0.0);
  EXPECT_EQ(status["learn_waiting"], 0);
  EXPECT_EQ(status["think_waiting"], 0);
  EXPECT_EQ(status["direct_lines"], 0);
  ASSERT_EQ(status["running"].size(), 1u) << status;
  const nlohmann::json& learn = status["running"][0];
  EXPECT_EQ(learn["signature"], kClient);
  EXPECT_EQ(learn["request_token"], "shown");
  EXPECT_EQ(learn["patterns"], 4);
  EXPECT_GE(learn["pass"].get<int>(), 1);
  EXPECT_LE(learn["learned"].get<int>(), 4);
  EXPECT_GT(learn["seconds"].get<double>(), 0.0);
  EXPECT_EQ(Cancel(), 1);
  EXPECT_EQ(Errors(1), (std::map<std::string, std::string>{{"shown", kErrTrainingCancelled}}));
}

TEST_F(ControlTest, AQuitTellsTheRunningAndTheQueuedLearnsAndStoresNothing) {
  Start_One_Learn_Running_And_One_Queued();
  server_->Signal(SIGTERM);
  const test_support::ChildProcess::Status ended = server_->Wait(seconds(10));
  EXPECT_TRUE(ended.exited && ended.exit_code == 0) << ended.Describe() << "\n" << server_->Stderr();
  EXPECT_EQ(Errors(2, seconds(5)),
            (std::map<std::string, std::string>{{"running", kErrServerQuitting}, {"queued", kErrServerQuitting}}));
  EXPECT_TRUE(Files().empty());
}

// A second process, the peer of the platform tests, owns this signature; this test process does not.
class ForeignSignatureTest : public ControlTest {
 protected:
  static constexpr const char* kForeign = "application/x-vnd.cogniflux-e2e-peer";

  void SetUp() override {
    ControlTest::SetUp();
    std::string error;
    ASSERT_TRUE(peer_.Start(MESSAGING_PEER, {kForeign}, {}, &error)) << error;
    ASSERT_TRUE(peer_.WaitForOutput("ready", seconds(30))) << peer_.Stderr();
  }

  // The answer to a waiting send: its what-code, or the 'boko' text.
  std::string Answer(BMessage request) {
    BMessage reply = Send_Waiting(std::move(request));
    if (reply.what == kErrorReply) return reply.FindString(kCognfluxErr);
    return {char(reply.what >> 24), char(reply.what >> 16), char(reply.what >> 8), char(reply.what)};
  }

  test_support::ChildProcess peer_;
};

TEST_F(ForeignSignatureTest, OnlyTheOwnerMayCancel) {
  EXPECT_EQ(Answer(Control(kCancelRequest, kForeign)), kErrNotOwner);
  EXPECT_EQ(Answer(Control(kStatusRequest, kForeign)), "stok") << "the status is open to all";
  EXPECT_EQ(Answer(Control(kCancelRequest, kClient)), "cnok");
}

TEST_F(ForeignSignatureTest, WithoutOwnerOnlyLearnAndThinkAreServedAsBefore) {
  EXPECT_EQ(Answer(Learn_Request(kForeign, {2, 4, 1}, Xor_Inputs(), Xor_Outputs())), "rslt");
  EXPECT_EQ(Answer(Think_Request(kForeign, {{0, 1}})), "rslt");
}

TEST_F(ForeignSignatureTest, WithOwnerOnlyTheLearnAndThinkOfAnotherProcessAreRefused) {
  StopServer();
  StartServer({"--owner-only"});
  BMessage learn = Learn_Request(kForeign, {2, 4, 1}, Xor_Inputs(), Xor_Outputs());
  learn.AddInt32(kRandomSeed, 77);
  learn.AddString(kRequestToken, "t");
  BMessage refused = Send_Waiting(learn);
  EXPECT_EQ(refused.what, kErrorReply);
  EXPECT_STREQ(refused.FindString(kCognfluxErr), kErrNotOwner);
  EXPECT_STREQ(refused.FindString(kRequestToken), "t");
  EXPECT_EQ(Answer(Think_Request(kForeign, {{0, 1}})), kErrNotOwner);
  Send(learn);  // asynchronous: logged and dropped
  EXPECT_TRUE(server_->WaitForOutput("sent without waiting", seconds(30), true)) << server_->Stderr();
  // The owner's own requests are served as before.
  BMessage own = Learn_Request(kClient, {2, 4, 1}, Xor_Inputs(), Xor_Outputs());
  own.AddInt32(kRandomSeed, 77);
  EXPECT_EQ(Outcome(own), "leok");
  EXPECT_EQ(Files().size(), 1u);
  EXPECT_TRUE(Files_Of(kForeign).empty());
}

}  // namespace
}  // namespace e2e
