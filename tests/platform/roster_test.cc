// The roster, messengers aimed at one team, and queueing for a name, with a second application in a child
// process (so that the two have different teams).
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/application.h"
#include "platform/bus_name.h"
#include "platform/messenger.h"
#include "platform/roster.h"
#include "tests/platform/test_app.h"
#include "tests/support/child_process.h"
#include "tests/support/private_bus.h"

namespace messaging_test {
namespace {

constexpr const char* kSignature = "application/x-vnd.test-roster";

team_id Team(const BList& list, int32 index) {
  return static_cast<team_id>(reinterpret_cast<intptr_t>(list.ItemAt(index)));
}

class RosterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    ASSERT_EQ(bus_name_for_signature(kSignature, &bus_name_), B_OK);
  }

  // Starts the peer application; returns once it has registered.
  void StartPeer(test_support::ChildProcess* peer, const char* expected_state) {
    std::string error;
    ASSERT_TRUE(peer->Start(MESSAGING_PEER, {kSignature}, {}, &error)) << error;
    ASSERT_TRUE(peer->WaitForOutput("\n", kPatience)) << peer->Stderr();
    std::ostringstream line;
    line << "ready " << peer->Pid() << " " << expected_state << "\n";
    ASSERT_EQ(peer->Stdout(), line.str());
  }

  test_support::PrivateBus bus_;
  std::string bus_name_;
};

TEST_F(RosterTest, LaunchAnswersForRunningAndUninstalledApplications) {
  // The private bus has no service files: nothing can be started, and a running application needs none.
  EXPECT_EQ(be_roster->Launch("application/x-vnd.test-not-installed", 5000000), B_NAME_NOT_FOUND);
  TestApp running(kSignature);
  ASSERT_EQ(running.InitCheck(), B_OK);
  EXPECT_EQ(be_roster->Launch(kSignature, 5000000), B_OK);
  EXPECT_EQ(be_roster->Launch("", 5000000), B_BAD_SIGNATURE);
}

TEST_F(RosterTest, SecondInstanceQueuesAndBothAreListedPrimaryFirst) {
  TestApp first(kSignature);
  ASSERT_EQ(first.InitCheck(), B_OK);
  EXPECT_TRUE(first.IsPrimary());
  test_support::ChildProcess peer;
  StartPeer(&peer, "queued");
  BList teams(20);
  ASSERT_EQ(be_roster->GetAppList(kSignature, &teams), B_OK);
  ASSERT_EQ(teams.CountItems(), 2);
  EXPECT_EQ(Team(teams, 0), getpid());
  EXPECT_EQ(Team(teams, 1), peer.Pid());

  // A messenger made with the second team reaches the queued instance, not the primary owner.
  LoopThread loop(&first);
  status_t status = B_ERROR;
  BMessenger to_peer(kSignature, peer.Pid(), &status);
  ASSERT_EQ(status, B_OK);
  EXPECT_EQ(to_peer.Team(), peer.Pid());
  EXPECT_TRUE(to_peer.IsValid());
  BMessage ping(four_cc("ping"));
  BMessage reply;
  ASSERT_EQ(to_peer.SendMessage(&ping, &reply), B_OK);
  EXPECT_EQ(reply.what, four_cc("pong"));
  EXPECT_EQ(reply.FindInt32("pid"), peer.Pid());
  EXPECT_EQ(reply.FindInt32("what"), static_cast<int32>(four_cc("ping")));

  BMessenger to_primary(kSignature, -1, &status);
  ASSERT_EQ(status, B_OK);
  EXPECT_EQ(to_primary.Team(), getpid());
  ASSERT_EQ(to_primary.SendMessage(&ping, &reply), B_OK);
  EXPECT_EQ(reply.what, B_NO_REPLY);  // the TestApp does not answer

  // SIGTERM makes the peer quit; its messenger is then no longer valid and its team leaves the list.
  ASSERT_TRUE(peer.Signal(SIGTERM));
  test_support::ChildProcess::Status ended = peer.Wait(kPatience);
  ASSERT_TRUE(ended.exited) << ended.Describe();
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(peer.Stdout().substr(peer.Stdout().find('\n') + 1), "done\n");
  EXPECT_FALSE(to_peer.IsValid());
  EXPECT_EQ(to_peer.SendMessage(&ping, &reply), B_BAD_TEAM_ID);
  EXPECT_TRUE(to_primary.IsValid());
  ASSERT_EQ(be_roster->GetAppList(kSignature, &teams), B_OK);
  ASSERT_EQ(teams.CountItems(), 1);
  EXPECT_EQ(Team(teams, 0), getpid());
}

TEST_F(RosterTest, QueuedInstanceWaitsItsTurn) {
  test_support::ChildProcess peer;
  StartPeer(&peer, "primary");
  TestApp second(kSignature);
  ASSERT_EQ(second.InitCheck(), B_OK);
  EXPECT_FALSE(second.IsPrimary());
  BList teams;
  ASSERT_EQ(be_roster->GetAppList(kSignature, &teams), B_OK);
  ASSERT_EQ(teams.CountItems(), 2);
  EXPECT_EQ(Team(teams, 0), peer.Pid());
  EXPECT_EQ(Team(teams, 1), getpid());
  EXPECT_EQ(second.WaitUntilPrimary(0), B_TIMED_OUT);

  // The peer quits on a quit request sent over the bus; the queued instance moves up.
  BMessenger to_peer(kSignature, -1);
  ASSERT_EQ(to_peer.SendMessage(B_QUIT_REQUESTED), B_OK);
  EXPECT_EQ(second.WaitUntilPrimary(B_INFINITE_TIMEOUT), B_OK);
  EXPECT_TRUE(second.IsPrimary());
  ASSERT_TRUE(peer.Wait(kPatience).exited);
  EXPECT_EQ(second.WaitUntilPrimary(0), B_OK);  // already primary: at once
}

// The peer, another process, sees this process as the sender of messages from any of its threads, whose
// connections differ; and the roster lists that team for the signature this process owns.
TEST_F(RosterTest, TheSenderOfAMessageIsItsProcessOnEveryThread) {
  constexpr const char* kSender = "application/x-vnd.test-sender";
  TestApp mine(kSender);
  ASSERT_EQ(mine.InitCheck(), B_OK);
  test_support::ChildProcess peer;
  StartPeer(&peer, "primary");
  BList teams(20);
  ASSERT_EQ(be_roster->GetAppList(kSender, &teams), B_OK);
  ASSERT_EQ(teams.CountItems(), 1);
  const BMessenger to_peer(kSignature);
  auto source_seen_by_peer = [&to_peer] {
    BMessage ping(four_cc("ping"));
    BMessage reply;
    return to_peer.SendMessage(&ping, &reply) == B_OK ? reply.FindInt32("source") : B_ERROR;
  };
  team_id from_other_thread = B_ERROR;
  std::thread other([&] { from_other_thread = source_seen_by_peer(); });
  other.join();
  const team_id from_this_thread = source_seen_by_peer();
  EXPECT_EQ(from_this_thread, getpid());
  EXPECT_EQ(from_other_thread, getpid());
  EXPECT_NE(from_this_thread, peer.Pid());
  EXPECT_EQ(Team(teams, 0), from_this_thread);
  ASSERT_TRUE(peer.Signal(SIGTERM));
  EXPECT_TRUE(peer.Wait(kPatience).exited);
}

}  // namespace
}  // namespace messaging_test
