// Where a live server's replies go while the owner of a client signature changes: the server answers from its
// record of owners, and these cases are the ones that record could get wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "protocol/protocol.h"
#include "tests/reliability/live_server.h"
#include "tests/reliability/live_server_test.h"
#include "tests/server/reply_collector.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kClient = "application/x-vnd.cogniflux-routing";
constexpr const char* kOther = "application/x-vnd.cogniflux-routing-other";

class ReplyRoutingTest : public reliability::LiveServerTest {
 protected:
  ReplyRoutingTest() : LiveServerTest(kClient, "cogniflux-routing") {}

  BMessage Think(const char* signature) { return reliability::Think_Request(signature, {{1, 0}}); }

  // Sends a think for `signature` and gives the reply `to` receives (none within the time: nullopt).
  std::optional<BMessage> Think_Reply(const char* signature, test_support::ReplyCollector* to) {
    EXPECT_EQ(reliability::Send(Think(signature)), B_OK);
    return to->Next(0, seconds(30));
  }

  // Waits until the server's log holds `text` `times` times.
  bool Log_Shows(const std::string& text, int times) {
    for (int waited = 0; waited < 10'000; waited += 20) {
      const std::string log = server_->Stderr();
      int found = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
      if (found >= times) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
};

// Two processes' worth of applications under one signature: each request's reply goes to the primary owner of
// the time, also after the owner has changed and after the first owner's signature comes back.
TEST_F(ReplyRoutingTest, EachReplyGoesToThePrimaryOwnerOfItsRequest) {
  Start_Server();
  ASSERT_EQ(reliability::Send(reliability::Small_Learn(kClient)), B_OK);
  ASSERT_TRUE(client_->Next(protocol::kLearnReply, seconds(60))) << server_->Stderr();

  auto second = std::make_unique<test_support::ReplyCollector>(kClient);  // queued behind the first
  ASSERT_EQ(second->InitCheck(), B_OK);
  std::optional<BMessage> reply = Think_Reply(kClient, client_.get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->what, protocol::kThinkReply);

  client_.reset();  // the second becomes the primary owner
  reply = Think_Reply(kClient, second.get());
  ASSERT_TRUE(reply) << server_->Stderr();
  EXPECT_EQ(reply->what, protocol::kThinkReply);

  second.reset();  // nobody runs under the signature, then a new application takes it
  client_ = std::make_unique<test_support::ReplyCollector>(kClient);
  ASSERT_EQ(client_->InitCheck(), B_OK);
  reply = Think_Reply(kClient, client_.get());
  ASSERT_TRUE(reply) << server_->Stderr();
  EXPECT_EQ(reply->what, protocol::kThinkReply);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(client_->Count(), 0u);  // one request, one reply
}

// A client that left gets nothing, the application that takes its signature afterwards gets no reply it did
// not ask for, and the server goes on answering.
TEST_F(ReplyRoutingTest, AClientThatLeftGetsNothingAndTheNextOwnerOnlyItsOwnReplies) {
  Start_Server();
  auto other = std::make_unique<test_support::ReplyCollector>(kOther);
  ASSERT_EQ(other->InitCheck(), B_OK);
  ASSERT_TRUE(Think_Reply(kOther, other.get()));  // a reply went to it: the server knows its owner

  other.reset();
  ASSERT_EQ(reliability::Send(Think(kOther)), B_OK);
  ASSERT_TRUE(Log_Shows("(client not running, nothing sent)", 1)) << server_->Stderr();

  other = std::make_unique<test_support::ReplyCollector>(kOther);
  ASSERT_EQ(other->InitCheck(), B_OK);
  std::optional<BMessage> reply = Think_Reply(kOther, other.get());
  ASSERT_TRUE(reply) << server_->Stderr();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(other->Count(), 0u);  // only the reply to its own request
  ASSERT_TRUE(Think_Reply(kClient, client_.get())) << server_->Stderr();
}

}  // namespace
