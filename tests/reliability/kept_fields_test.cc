// The fields a server keeps beyond a request, against a live server: a "request_token" longer than the bound
// (the largest one the wire carries, and a flood of 8 MB ones) is refused at admission with the bound named,
// before anything is kept, so the server's resident memory comes back to where it was and nothing is
// stored; the same for a "signature_app" longer than any bus name. A 100 MB token never leaves the sender:
// the bus's arrays hold at most 64 MiB.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/messenger.h"
#include "platform/sanitizer_build.h"
#include "platform/wire_format.h"
#include "protocol/protocol.h"
#include "tests/reliability/live_server.h"
#include "tests/reliability/live_server_test.h"
#include "tests/server/reply_collector.h"

namespace {

using namespace protocol;
using reliability::Describe_Reply;
using std::chrono::seconds;

constexpr const char* kClient = "application/x-vnd.cogniflux-kept";
// What the resident memory may differ by after the refusals (a few pages of the log and the allocator's
// bookkeeping); each refused token would have kept 8 to 64 MB.
constexpr long kResidentSlackKib = 1024;

const std::string kTokenRefused = "boko: Request refused: request_token must be at most 256 bytes long";

class KeptFieldsTest : public reliability::LiveServerTest {
 protected:
  KeptFieldsTest() : LiveServerTest(kClient, "cogniflux-kept") {}

  BMessage Think(const std::string& token) { return reliability::Think_Request(kClient, {{1, 0}}, token); }

  // Sends `request` synchronously: the answer to the send, or nothing when the send failed.
  std::optional<BMessage> Ask_Waiting(BMessage request) {
    BMessenger server(kServerSignature);
    BMessage answer;
    if (server.SendMessage(&request, &answer, 120'000'000, 120'000'000) != B_OK) return std::nullopt;
    return answer;
  }

  // The server's resident memory once its loop has handled every message before (a synchronous message is
  // answered only after the loop let go of the ones before it).
  long Settled_Resident_Kib() {
    EXPECT_EQ(reliability::Send_Waiting(BMessage(four_cc("ping"))), kAcknowledgement);
    return server_->Resident_Kib();
  }

  // The files of the store and the replies of a think with a token of its own: what the server has and does.
  std::vector<std::string> Stored() const { return reliability::Store_Leaves(data_.path()); }
  std::string Think_Answer(const std::string& token) {
    if (reliability::Send(Think(token)) != B_OK) return "(send failed)";
    std::optional<BMessage> reply = client_->Next(0, seconds(60));
    if (!reply) return "(no reply)";
    const char* echoed = reply->FindString(kRequestToken);
    return Describe_Reply(*reply) + " " + (echoed != nullptr ? echoed : "(no token)");
  }
};

TEST_F(KeptFieldsTest, ATokenPastTheBoundIsRefusedNamingItAndNothingOfItIsKept) {
  Start_Server({"--memory-budget", "256"});
  ASSERT_EQ(reliability::Send(reliability::Small_Learn(kClient, "first")), B_OK);
  std::optional<BMessage> learned = client_->Next(0, seconds(60));
  ASSERT_TRUE(learned.has_value());
  ASSERT_EQ(Describe_Reply(*learned), "leok");
  EXPECT_EQ(Think_Answer("warm-up"), "thok warm-up");
  const std::vector<std::string> stored = Stored();

  // At the bound a token is kept and copied; one byte more is refused.
  EXPECT_EQ(Think_Answer(std::string(256, 'b')), "thok " + std::string(256, 'b'));
  EXPECT_EQ(Think_Answer(std::string(257, 'b')), kTokenRefused + " (no token)");

  // 100 MB cannot be sent at all: the kit refuses a message the bus would drop the sender for.
  BMessage too_large = Think(std::string(100'000'000, 't'));
  BMessenger server(kServerSignature);
  EXPECT_EQ(server.SendMessage(&too_large, static_cast<BHandler*>(nullptr)), B_MESSAGE_TOO_LARGE);
  too_large = BMessage();

  const long before = Settled_Resident_Kib();
  // The largest token the wire carries, sent waiting and not: refused in the reply to the send (in place of
  // the acknowledgement), or in a reply to the client, neither carrying the token.
  const std::string largest(kMaxWireArraySize - 4096, 'T');
  std::optional<BMessage> answer = Ask_Waiting(Think(largest));
  ASSERT_TRUE(answer.has_value()) << "the largest token did not reach the server";
  EXPECT_EQ(Describe_Reply(*answer), kTokenRefused);
  EXPECT_FALSE(answer->HasData(kRequestToken, B_STRING_TYPE));
  ASSERT_EQ(reliability::Send(Think(largest)), B_OK);
  std::optional<BMessage> reply = client_->Next(0, seconds(60));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Describe_Reply(*reply), kTokenRefused);
  EXPECT_FALSE(reply->HasData(kRequestToken, B_STRING_TYPE));

  const long after_largest = Settled_Resident_Kib();

  // The flood that once took the server from 49 MB to 1.6 GB: 100 thinks with tokens of 8 MB, twice.
  constexpr int kFlood = 100;
  const std::string eight_mb(8'000'000, 'f');
  std::vector<long> after_flood;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kFlood; ++i) {
      ASSERT_EQ(reliability::Send(Think(eight_mb + std::to_string(i))), B_OK) << i;
    }
    for (int i = 0; i < kFlood; ++i) {
      reply = client_->Next(0, seconds(60));
      ASSERT_TRUE(reply.has_value()) << i << " of " << kFlood;
      EXPECT_EQ(Describe_Reply(*reply), kTokenRefused);
    }
    after_flood.push_back(Settled_Resident_Kib());
  }
  const long after = after_flood.back();
  std::printf("kept-token figures: VmRSS %ld KiB before, %ld after a %zu-byte token, %ld and %ld after each flood\n",
              before, after_largest, largest.size(), after_flood[0], after_flood[1]);
  // (The sanitizers' allocators keep freed memory for a while: there the figures say nothing.)
  if constexpr (!COGNIFLUX_ADDRESS_SANITIZER && !COGNIFLUX_THREAD_SANITIZER) {
    EXPECT_LT(after_largest - before, kResidentSlackKib) << "VmRSS " << before << " KiB before, " << after_largest;
    EXPECT_LT(after - before, kResidentSlackKib) << "VmRSS " << before << " KiB before, " << after << " KiB after";
  }

  EXPECT_EQ(Think_Answer("after"), "thok after") << server_->Stderr();
  EXPECT_EQ(Stored(), stored);
  EXPECT_EQ(client_->Count(), 0u);
}

// A signature longer than a bus name can hold has no client to answer: a waiting sender is told why, and
// nothing of the request is kept or stored.
TEST_F(KeptFieldsTest, ASignaturePastTheBoundIsRefusedToTheSenderOnly) {
  Start_Server({});
  const std::string signature(kMaxSignatureBytes + 1, 'q');
  const std::string text = "boko: Request refused: signature_app must be at most 255 bytes long";
  std::optional<BMessage> answer =
      Ask_Waiting(reliability::Learn_Request(signature, {2, 1}, {{1, 0}}, {{0.2}}, "long-signature"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Describe_Reply(*answer), text);
  EXPECT_STREQ(answer->FindString(kRequestToken), "long-signature");
  BMessage list(kListNetworks);
  list.AddString(kSignatureApp, signature.c_str());
  answer = Ask_Waiting(list);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Describe_Reply(*answer), text);
  EXPECT_EQ(reliability::Send(reliability::Think_Request(signature, {{1, 0}})), B_OK);
  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(Think_Answer("after"), "boko: Entry of NetworkFile Not Found after");
  EXPECT_TRUE(Stored().empty());
}

}  // namespace
