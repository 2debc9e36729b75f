// The reply path of the workers on a private bus: the token, a client that does not run, and a reply too
// large for the bus.
#include "server/requests/client_messenger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/application.h"
#include "platform/message_codec.h"
#include "platform/messenger.h"
#include "protocol/protocol.h"
#include "tests/server/reply_collector.h"
#include "tests/support/private_bus_environment.h"

namespace {

::testing::Environment* const bus_environment =
    ::testing::AddGlobalTestEnvironment(new test_support::PrivateBusEnvironment);

constexpr const char* kClient = "application/x-vnd.cogniflux-messenger-test";

TEST(ClientMessengerTest, SendsWithTheTokenAndReplacesAReplyTooLarge) {
  test_support::ReplyCollector client(kClient);
  ASSERT_EQ(client.InitCheck(), B_OK);
  ClientMessenger messenger(kClient, "token-7");

  BMessage small(protocol::kLearnReply);
  small.AddString(protocol::kLearningResult, protocol::kOK);
  ASSERT_EQ(messenger.Send(&small), B_OK);
  std::optional<BMessage> got = client.Next(protocol::kLearnReply);
  ASSERT_TRUE(got);
  EXPECT_STREQ(got->FindString(protocol::kLearningResult), "OK");
  EXPECT_STREQ(got->FindString(protocol::kRequestToken), "token-7");

  BMessage large(protocol::kThinkReply);
  const std::string bytes(kMaxWireArraySize, 'x');
  ASSERT_EQ(large.AddData(protocol::kYouSend, B_RAW_TYPE, bytes.data(), ssize_t(bytes.size())), B_OK);
  EXPECT_EQ(messenger.Send(&large), B_MESSAGE_TOO_LARGE);
  got = client.Next(protocol::kErrorReply);
  ASSERT_TRUE(got);
  EXPECT_STREQ(got->FindString(protocol::kCognfluxErr), "Reply too large");
  EXPECT_STREQ(got->FindString(protocol::kRequestToken), "token-7");
  EXPECT_EQ(client.Count(), 0u);  // the large reply itself never arrived
}

TEST(ClientMessengerTest, SendsNothingWhenTheClientDoesNotRun) {
  ClientMessenger messenger("application/x-vnd.cogniflux-nobody", nullptr);
  BMessage reply(protocol::kLearnReply);
  EXPECT_EQ(messenger.Send_Error("anything"), B_BAD_TEAM_ID);
  EXPECT_EQ(messenger.Send(&reply), B_BAD_TEAM_ID);
  // A signature that cannot even become a bus name is no client either.
  ClientMessenger nameless("", nullptr);
  EXPECT_EQ(nameless.Send_Error("anything"), B_BAD_TEAM_ID);
}

TEST(ClientMessengerTest, FollowsTheClientThatRunsWhenTheWorkerStarts) {
  std::optional<ClientMessenger> messenger;
  {
    test_support::ReplyCollector first(kClient);
    ASSERT_EQ(first.InitCheck(), B_OK);
    messenger.emplace(kClient, nullptr);
  }
  // The application it was aimed at is gone: nothing is sent, even to a new one of the same signature.
  test_support::ReplyCollector second(kClient);
  ASSERT_EQ(second.InitCheck(), B_OK);
  EXPECT_EQ(messenger->Send_Error("late"), B_BAD_TEAM_ID);
}

// The owner it was aimed at gives the name up while a reply is being made: the loops of the process saw the
// change, so the messenger asks the bus again and sends nothing, and a messenger made afterwards finds the
// new owner.
TEST(ClientMessengerTest, SendsNothingAfterItsOwnerChangedWhileItsReplyWasMade) {
  // An application that owns the name without running a loop, so that only the second one follows the bus.
  auto first = std::make_unique<BApplication>(kClient);
  ASSERT_EQ(first->InitCheck(), B_OK);
  test_support::ReplyCollector second(kClient);  // queued behind the first
  ASSERT_EQ(second.InitCheck(), B_OK);
  ASSERT_TRUE(second.Wait_Running());  // its loop follows the bus from now on
  ClientMessenger aimed(kClient, nullptr);  // at the first, from the record

  first.reset();  // the second becomes the primary owner
  ASSERT_EQ(second.WaitUntilPrimary(10'000'000), B_OK);
  // Something sent to the second after the change arrives after the change: its loop has seen the change.
  ASSERT_EQ(BMessenger(kClient).SendMessage(protocol::kThinkReply), B_OK);
  ASSERT_TRUE(second.Next(protocol::kThinkReply));

  EXPECT_EQ(aimed.Send_Error("late"), B_BAD_TEAM_ID);
  ClientMessenger now(kClient, nullptr);
  EXPECT_EQ(now.Send_Error("now"), B_OK);
  std::optional<BMessage> got = second.Next(protocol::kErrorReply);
  ASSERT_TRUE(got);
  EXPECT_STREQ(got->FindString(protocol::kCognfluxErr), "now");
  EXPECT_EQ(second.Count(), 0u);
}

}  // namespace
