// Direct lines through the real server: a client process that owns its signature gets a line and thinks on
// it with the bits, texts and tokens of the bus, its replies in the order of its requests; every refusal says
// why; what is not a think of the line's signature is refused on the line; a line that breaks its framing is
// shut down without harm to others; a stalled frame and an idle line are closed, one process holds only its
// share of the lines, and a line whose name changed owner is refused and closed; a quit closes the lines; a
// network aged by a new learn is never answered from what the line's thread found before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/direct_line.h"
#include "platform/line_format.h"
#include "platform/messenger.h"
#include "protocol/protocol.h"
#include "tests/e2e/server_fixture.h"
#include "tests/support/child_process.h"

namespace e2e {
namespace {

using namespace protocol;
using std::chrono::seconds;

constexpr bigtime_t kWait = 60'000'000;

// The doubles of a reply field, item after item.
std::vector<uint64_t> Bits_Of(const BMessage& reply, const char* field) {
  std::vector<uint64_t> bits;
  const void* data = nullptr;
  ssize_t size = 0;
  for (int32 i = 0; reply.FindData(field, B_DOUBLE_TYPE, i, &data, &size) == B_OK; ++i) {
    for (ssize_t at = 0; at + 8 <= size; at += 8) {
      double value = 0;
      std::memcpy(&value, static_cast<const char*>(data) + at, 8);
      bits.push_back(std::bit_cast<uint64_t>(value));
    }
  }
  return bits;
}

class DirectLineTest : public ServerTest {
 protected:
  // Asks for a line for `signature`; the answer's what-code and text, and the line when one came.
  struct Opened {
    BMessage answer;
    std::shared_ptr<BDirectLine> line;
  };
  Opened Open(const char* signature) {
    BMessage request(kLineRequest);
    if (signature != nullptr) request.AddString(kSignatureApp, signature);
    Opened opened;
    BMessenger server(kServerSignature);
    EXPECT_EQ(server.OpenLine(request, &opened.answer, &opened.line, kWait), B_OK);
    return opened;
  }
  // The 'boko' text of a refused opening ("" when a line came).
  std::string Refusal(const char* signature) {
    Opened opened = Open(signature);
    if (opened.line != nullptr) return "";
    EXPECT_EQ(opened.answer.what, kErrorReply);
    const char* text = opened.answer.FindString(kCognfluxErr);
    return text != nullptr ? text : "(no text)";
  }
  BMessage Next(BDirectLine& line) {
    BMessage reply;
    EXPECT_EQ(line.Receive(&reply, kWait), B_OK);
    return reply;
  }
  // The 'boko' text of a think on `generation`.
  std::string Next_Error(const std::shared_ptr<BDirectLine>& line, int32 generation) {
    EXPECT_EQ(line->Send(Think_Request(kClient, {{0, 1}}, generation)), B_OK);
    BMessage reply = Next(*line);
    const char* text = reply.FindString(kCognfluxErr);
    return text != nullptr ? text : "(no error)";
  }
  void Learn_Xor(int32 seed) {
    BMessage learn = Learn_Request(kClient, {2, 4, 1}, Xor_Inputs(), Xor_Outputs());
    learn.AddInt32(kRandomSeed, seed);
    ASSERT_EQ(Outcome(learn), "leok");
  }
};

TEST_F(DirectLineTest, ThinksOnALineAnswerInOrderWithTheBitsAndTextsOfTheBus) {
  Learn_Xor(11);
  const std::vector<Vectors> inputs = {{{0, 1}}, {{1, 1}, {0, 0}}, {{1, 0}}};
  std::vector<BMessage> by_bus;
  for (const Vectors& in : inputs) {
    Send(Think_Request(kClient, in));
    std::optional<BMessage> reply = Reply(kThinkReply);
    ASSERT_TRUE(reply.has_value());
    by_bus.push_back(*reply);
  }
  Opened opened = Open(kClient);
  ASSERT_NE(opened.line, nullptr) << opened.answer.FindString(kCognfluxErr);
  EXPECT_EQ(opened.answer.what, kLineReply);
  BMessage status(kStatusRequest);
  status.AddString(kSignatureApp, kClient);
  const BMessage status_reply = Send_Waiting(status);
  const char* text = status_reply.FindString(kServerStatus);
  EXPECT_NE(std::string(text != nullptr ? text : "").find("\"direct_lines\":1"), std::string::npos) << text;
  // All sent before any is read: the replies come back in the order of the requests.
  for (size_t k = 0; k < inputs.size(); ++k) {
    BMessage think = Think_Request(kClient, inputs[k]);
    think.AddString(kRequestToken, ("t" + std::to_string(k)).c_str());
    ASSERT_EQ(opened.line->Send(think), B_OK);
  }
  ASSERT_EQ(opened.line->Send(Think_Request(kClient, {{0, 1}}, -3)), B_OK);
  for (size_t k = 0; k < inputs.size(); ++k) {
    BMessage reply = Next(*opened.line);
    ASSERT_EQ(reply.what, kThinkReply) << reply.FindString(kCognfluxErr);
    EXPECT_STREQ(reply.FindString(kRequestToken), ("t" + std::to_string(k)).c_str());
    EXPECT_EQ(Bits_Of(reply, kIThink), Bits_Of(by_bus[k], kIThink));
    EXPECT_EQ(Bits_Of(reply, kYouSend), Bits_Of(by_bus[k], kYouSend));
    EXPECT_EQ(reply.FindInt32(kNumberScheme), by_bus[k].FindInt32(kNumberScheme));
  }
  BMessage missing = Next(*opened.line);
  EXPECT_EQ(missing.what, kErrorReply);
  EXPECT_EQ(std::string(missing.FindString(kCognfluxErr)), std::string(kErrEntryNotFound));
}

TEST_F(DirectLineTest, WhatIsNotAThinkOfTheLinesSignatureIsRefusedAndTheLineGoesOn) {
  Learn_Xor(12);
  Opened opened = Open(kClient);
  ASSERT_NE(opened.line, nullptr);
  struct Case {
    BMessage message;
    std::string text;
  };
  BMessage no_signature(kThinkRequest);
  Add_Vector(&no_signature, kInputValues, {0, 1});
  BMessage long_token = Think_Request(kClient, {{0, 1}});
  long_token.AddString(kRequestToken, std::string(kMaxTokenBytes + 1, 'x').c_str());
  const std::vector<Case> cases = {
      {Learn_Request(kClient, {2, 4, 1}, Xor_Inputs(), Xor_Outputs()),
       std::string(kErrBadRequest) + ": " + kErrLineThinksOnly},
      {BMessage(kStatusRequest), std::string(kErrBadRequest) + ": " + kErrLineThinksOnly},
      {Think_Request("application/x-vnd.cogniflux-e2e-other", {{0, 1}}),
       std::string(kErrBadRequest) + ": " + kErrLineSignature},
      {no_signature, std::string(kErrBadRequest) + ": " + kErrLineSignature},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(opened.line->Send(c.message), B_OK);
    BMessage reply = Next(*opened.line);
    EXPECT_EQ(reply.what, kErrorReply);
    EXPECT_EQ(std::string(reply.FindString(kCognfluxErr) ? reply.FindString(kCognfluxErr) : ""), c.text);
  }
  // A token longer than the server keeps: refused, and not copied back.
  ASSERT_EQ(opened.line->Send(long_token), B_OK);
  const BMessage too_long = Next(*opened.line);
  EXPECT_STREQ(too_long.FindString(kCognfluxErr), "Request refused: request_token must be at most 256 bytes long");
  EXPECT_FALSE(too_long.HasData(kRequestToken, B_STRING_TYPE));
  ASSERT_EQ(opened.line->Send(Think_Request(kClient, {{0, 1}})), B_OK);
  EXPECT_EQ(Next(*opened.line).what, kThinkReply);
  // A token reused on the line for other inputs is refused; with the same inputs it gets the same reply.
  BMessage first = Think_Request(kClient, {{0, 1}});
  first.AddString(kRequestToken, "line-token");
  BMessage other = Think_Request(kClient, {{1, 1}});
  other.AddString(kRequestToken, "line-token");
  ASSERT_EQ(opened.line->Send(first), B_OK);
  const BMessage answered = Next(*opened.line);
  ASSERT_EQ(answered.what, kThinkReply);
  ASSERT_EQ(opened.line->Send(other), B_OK);
  const BMessage refused = Next(*opened.line);
  EXPECT_STREQ(refused.FindString(kCognfluxErr), "Request refused: request_token was used for another request");
  EXPECT_STREQ(refused.FindString(kRequestToken), "line-token");
  ASSERT_EQ(opened.line->Send(first), B_OK);
  const BMessage again = Next(*opened.line);
  ASSERT_EQ(again.what, kThinkReply);
  EXPECT_EQ(Bits_Of(again, kIThink), Bits_Of(answered, kIThink));
  EXPECT_TRUE(Files_Of(kClient).size() == 1) << "the learn sent on the line stored nothing";
}

TEST_F(DirectLineTest, AnOpeningIsRefusedWithTheReason) {
  EXPECT_EQ(Refusal(nullptr), kErrLoopSignature);
  EXPECT_EQ(Refusal("application/x-vnd.cogniflux-nobody-runs-this"), kErrNotOwner);

  StopServer();
  StartServer({"--max-lines", "0"});
  EXPECT_EQ(Refusal(kClient), std::string(kErrBadRequest) + ": " + kErrLinesOff);

  StopServer();
  StartServer({"--max-lines", "1"});
  Opened first = Open(kClient);
  ASSERT_NE(first.line, nullptr);
  EXPECT_EQ(Refusal(kClient), std::string(kErrServerBusy) + ": 1 direct lines are open");
  first.line.reset();  // closed: its place is free once the server has seen it go
  std::string again = "not tried";
  for (int tries = 0; tries < 200 && !again.empty(); ++tries) {
    again = Refusal(kClient);
    if (!again.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(again, "");
}

TEST_F(DirectLineTest, AProcessThatDoesNotOwnTheSignatureGetsNoLine) {
  static constexpr const char* kForeign = "application/x-vnd.cogniflux-e2e-peer";
  test_support::ChildProcess peer;
  std::string error;
  ASSERT_TRUE(peer.Start(MESSAGING_PEER, {kForeign}, {}, &error)) << error;
  ASSERT_TRUE(peer.WaitForOutput("ready", seconds(30))) << peer.Stderr();
  EXPECT_EQ(Refusal(kForeign), kErrNotOwner);
}

TEST_F(DirectLineTest, BytesThatAreNotAFrameEndTheLineAndOthersGoOn) {
  Learn_Xor(13);
  Opened bad = Open(kClient);
  Opened good = Open(kClient);
  ASSERT_NE(bad.line, nullptr);
  ASSERT_NE(good.line, nullptr);
  const std::string garbage = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(write(bad.line->Descriptor(), garbage.data(), garbage.size()), ssize_t(garbage.size()));
  BMessage reply;
  EXPECT_EQ(bad.line->Receive(&reply, kWait), B_CANCELED) << "the server shuts the line down";
  EXPECT_TRUE(server_->WaitForOutput("was shut down: its client sent bytes that are not a message", seconds(30), true))
      << server_->Stderr();
  ASSERT_EQ(good.line->Send(Think_Request(kClient, {{0, 1}})), B_OK);
  EXPECT_EQ(Next(*good.line).what, kThinkReply);
}

// The sockets the server process holds (its bus connections and its lines).
size_t Sockets_Of(pid_t pid) {
  std::error_code error;
  size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code unreadable;
    count += std::filesystem::read_symlink(it->path(), unreadable).string().starts_with("socket:") ? 1 : 0;
  }
  return count;
}

// A line its client closed lets go of the server's end at once, not at the next opening of a line.
TEST_F(DirectLineTest, TheSocketsOfClosedLinesGoWithoutAnotherOpening) {
  Learn_Xor(13);
  const size_t before = Sockets_Of(server_->Pid());
  std::vector<std::shared_ptr<BDirectLine>> lines;
  for (int i = 0; i < 10; ++i) {
    lines.push_back(Open(kClient).line);
    ASSERT_NE(lines.back(), nullptr);
    ASSERT_EQ(lines.back()->Send(Think_Request(kClient, {{0, 1}})), B_OK);
    EXPECT_EQ(Next(*lines.back()).what, kThinkReply);
  }
  EXPECT_GE(Sockets_Of(server_->Pid()), before + 10);
  lines.clear();
  size_t now = 0;
  for (int wait = 0; wait < 300 && (now = Sockets_Of(server_->Pid())) > before; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(now, before) << "the server holds " << now << " sockets, " << before << " before the lines";
}

TEST_F(DirectLineTest, AQuitClosesTheLines) {
  Opened opened = Open(kClient);
  ASSERT_NE(opened.line, nullptr);
  StopServer();
  BMessage reply;
  EXPECT_EQ(opened.line->Receive(&reply, kWait), B_CANCELED);
  EXPECT_EQ(opened.line->Send(Think_Request(kClient, {{0, 1}})), B_CANCELED);
}

// A line that stops in the middle of a frame is shut down once the frame's bound has passed, and one with no
// request for the idle bound is closed; a line whose thinks come more often than that stays open.
TEST_F(DirectLineTest, AStalledFrameAndAnIdleLineAreClosedInTime) {
  StopServer();
  StartServer({"--line-frame-seconds", "0.3", "--line-idle-seconds", "1"});
  Learn_Xor(21);
  Opened stalled = Open(kClient);
  Opened busy = Open(kClient);
  ASSERT_NE(stalled.line, nullptr);
  ASSERT_NE(busy.line, nullptr);
  std::string frame;
  ASSERT_EQ(encode_line_frame(encode_wire_message(Think_Request(kClient, {{0, 1}})), &frame), B_OK);
  ASSERT_EQ(write(stalled.line->Descriptor(), frame.data(), 12), 12);
  BMessage reply;
  EXPECT_EQ(stalled.line->Receive(&reply, kWait), B_CANCELED);
  const std::string stalled_log = "(process " + std::to_string(getpid()) +
                                  ") was shut down: its client stalled in the middle of a frame (only 4 of the " +
                                  std::to_string(frame.size() - kLineHeaderSize) +
                                  " bytes of a frame's body came within 0.3 s)";
  EXPECT_TRUE(server_->WaitForOutput(stalled_log, seconds(30), true)) << server_->Stderr();
  // Two seconds of thinks, none more than a fifth of the idle bound after the last reply.
  for (int k = 0; k < 10; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(busy.line->Send(Think_Request(kClient, {{0, 1}})), B_OK) << "think " << k;
    ASSERT_EQ(Next(*busy.line).what, kThinkReply) << "think " << k;
  }
  EXPECT_EQ(busy.line->Receive(&reply, kWait), B_CANCELED) << "once the thinks stop, the line is closed";
  EXPECT_TRUE(server_->WaitForOutput("was closed: no request came for 1 s", seconds(30), true)) << server_->Stderr();
  EXPECT_EQ(busy.line->Send(Think_Request(kClient, {{0, 1}})), B_CANCELED);
}

// A reply far larger than the socket's buffers, which the client never reads: after ten seconds the server
// gives up on the line, and says that it did (not that the client closed it).
TEST_F(DirectLineTest, AClientThatReadsNoneOfItsRepliesHasItsLineShutDown) {
  Learn_Xor(23);
  Opened opened = Open(kClient);
  ASSERT_NE(opened.line, nullptr);
  const Vectors many(40000, std::vector<double>{0, 1});
  ASSERT_EQ(opened.line->Send(Think_Request(kClient, many), kWait), B_OK);
  EXPECT_TRUE(server_->WaitForOutput("(process " + std::to_string(getpid()) +
                                         ") was shut down: its client did not read its replies for 10 s",
                                     seconds(60), true))
      << server_->Stderr();
  EXPECT_EQ(opened.line->Send(Think_Request(kClient, {{0, 1}})), B_CANCELED);
}

TEST_F(DirectLineTest, OneProcessHoldsAtMostItsShareOfTheLines) {
  StopServer();
  StartServer({"--max-lines", "8", "--max-lines-per-process", "2"});
  Opened first = Open(kClient);
  Opened second = Open(kClient);
  ASSERT_NE(first.line, nullptr);
  ASSERT_NE(second.line, nullptr);
  EXPECT_EQ(Refusal(kClient), std::string(kErrServerBusy) + ": this process has 2 direct lines open");
  EXPECT_TRUE(server_->WaitForOutput("error \"Server busy: this process has 2 direct lines open\" (process " +
                                         std::to_string(getpid()) + ")",
                                     seconds(30), true))
      << server_->Stderr();
  first.line.reset();  // its place is free once the server has seen it go
  std::string again = "not tried";
  for (int tries = 0; tries < 200 && !again.empty(); ++tries) {
    again = Refusal(kClient);
    if (!again.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(again, "");
}

// A process opens lines, then lets the signature's name go to another process: the line with nothing on
// it is closed, and the think it was sending is refused and its line closed, under --owner-only as without.
TEST_F(DirectLineTest, ALineOutlivingItsHoldOnTheNameIsRefusedAndClosed) {
  StopServer();
  StartServer({"--owner-only"});
  Learn_Xor(22);
  Opened idle = Open(kClient);
  Opened thinking = Open(kClient);
  ASSERT_NE(idle.line, nullptr);
  ASSERT_NE(thinking.line, nullptr);
  ASSERT_EQ(thinking.line->Send(Think_Request(kClient, {{0, 1}})), B_OK);
  ASSERT_EQ(Next(*thinking.line).what, kThinkReply);
  // The next think has begun on the line when the name changes hands.
  BMessage think = Think_Request(kClient, {{1, 1}});
  think.AddString(kRequestToken, "after the change");
  std::string frame;
  ASSERT_EQ(encode_line_frame(encode_wire_message(think), &frame), B_OK);
  ASSERT_EQ(write(thinking.line->Descriptor(), frame.data(), 10), 10);

  test_support::ChildProcess peer;
  std::string error;
  ASSERT_TRUE(peer.Start(MESSAGING_PEER, {kClient}, {}, &error)) << error;
  ASSERT_TRUE(peer.WaitForOutput("queued", seconds(30))) << peer.Stdout() << peer.Stderr();
  client_.reset();  // lets the name go: the peer queued behind us owns it now
  team_id owner = -1;
  for (int tries = 0; tries < 1500 && owner != peer.Pid(); ++tries) {
    owner = BMessenger(kClient).Team();
    if (owner != peer.Pid()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(owner, peer.Pid());
  // The bus daemon told the server of the change before it passes this on: the server has seen it.
  ASSERT_EQ(Send_Waiting(BMessage(four_cc("ping"))).what, kAcknowledgement);

  BMessage reply;
  EXPECT_EQ(idle.line->Receive(&reply, kWait), B_CANCELED);
  EXPECT_EQ(idle.line->Send(Think_Request(kClient, {{0, 1}})), B_CANCELED);
  ASSERT_EQ(write(thinking.line->Descriptor(), frame.data() + 10, frame.size() - 10), ssize_t(frame.size() - 10));
  BMessage refused = Next(*thinking.line);
  EXPECT_EQ(refused.what, kErrorReply);
  EXPECT_STREQ(refused.FindString(kCognfluxErr), kErrNotOwner);
  EXPECT_STREQ(refused.FindString(kRequestToken), "after the change");
  EXPECT_EQ(thinking.line->Receive(&reply, kWait), B_CANCELED);
  const std::string line_name = "the direct line of \"" + std::string(kClient) + "\" (process " +
                                std::to_string(getpid()) + ")";
  for (const std::string& logged :
       {line_name + " was closed: the bus name of its signature changed owner",
        "think from \"" + std::string(kClient) + "\": error \"" + kErrNotOwner + "\" (sent by process " +
            std::to_string(getpid()) + " on a line opened before the name changed owner)",
        line_name + " was shut down: a think came after the bus name of its signature changed owner"}) {
    EXPECT_TRUE(server_->WaitForOutput(logged, seconds(30), true)) << logged << "\n" << server_->Stderr();
  }
}

// The line's thinks all run on its one thread, which keeps what it found: a learn that ages generation 0
// to -1 must send the thinks of each generation to its new file.
TEST_F(DirectLineTest, ANewLearnMovesTheGenerationsUnderAnOpenLine) {
  Learn_Xor(14);
  Opened opened = Open(kClient);
  ASSERT_NE(opened.line, nullptr);
  auto think = [&](int32 generation) {
    EXPECT_EQ(opened.line->Send(Think_Request(kClient, {{0, 1}, {1, 1}}, generation)), B_OK);
    BMessage reply = Next(*opened.line);
    EXPECT_EQ(reply.what, kThinkReply) << reply.FindString(kCognfluxErr);
    return Bits_Of(reply, kIThink);
  };
  const std::vector<uint64_t> first = think(0);
  EXPECT_EQ(think(0), first);
  EXPECT_EQ(Next_Error(opened.line, -1), std::string(kErrEntryNotFound));
  Learn_Xor(15);
  const std::vector<uint64_t> second = think(0);
  EXPECT_NE(second, first) << "another seed trains other weights";
  EXPECT_EQ(think(-1), first);
}

// Several lines think while learns of the same client age its networks: every think is answered from a
// stored network (the servers built with ThreadSanitizer run this too).
TEST_F(DirectLineTest, LinesThinkWhileLearnsAgeTheirNetworks) {
  Learn_Xor(16);
  constexpr int kLines = 4;
  constexpr int kThinks = 40;
  std::vector<std::shared_ptr<BDirectLine>> lines;
  for (int k = 0; k < kLines; ++k) {
    Opened opened = Open(kClient);
    ASSERT_NE(opened.line, nullptr);
    lines.push_back(opened.line);
  }
  std::vector<std::vector<std::string>> outcomes(kLines);
  std::vector<std::thread> thinkers;
  for (int k = 0; k < kLines; ++k) {
    thinkers.emplace_back([&, k] {
      for (int t = 0; t < kThinks; ++t) {
        const int32 generation = -(t % 3);
        if (lines[size_t(k)]->Send(Think_Request(kClient, {{0, 1}, {1, 0}}, generation)) != B_OK) return;
        BMessage reply;
        if (lines[size_t(k)]->Receive(&reply, kWait) != B_OK) return;
        const char* error = reply.FindString(kCognfluxErr);
        outcomes[size_t(k)].push_back(reply.what == kThinkReply && Bits_Of(reply, kIThink).size() == 2
                                          ? "thok"
                                          : (error != nullptr ? error : "?"));
      }
    });
  }
  for (int32 seed = 17; seed < 20; ++seed) Learn_Xor(seed);
  for (std::thread& thinker : thinkers) thinker.join();
  for (int k = 0; k < kLines; ++k) {
    ASSERT_EQ(outcomes[size_t(k)].size(), size_t(kThinks)) << "line " << k;
    for (const std::string& outcome : outcomes[size_t(k)]) {
      // An older generation may not exist yet when its think comes first.
      EXPECT_TRUE(outcome == "thok" || outcome == kErrEntryNotFound) << outcome;
    }
    EXPECT_EQ(outcomes[size_t(k)].front(), "thok");
  }
}

}  // namespace
}  // namespace e2e
