// The load test: 32 client applications, each under its own signature, send their learn and think requests
// at once to one real server on a private bus. Every request must get exactly one reply of the right kind
// (matched by its request token), every client must end with exactly its five generations, every stored
// network must load, the catalogue must pass SQLite's integrity check, and the server's resident memory
// after the run is measured and must stay bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/messenger.h"
#include "platform/sanitizer_build.h"
#include "protocol/protocol.h"
#include "tests/reliability/live_server.h"
#include "tests/server/reply_collector.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace protocol;
using reliability::Describe_Reply;

constexpr int kClients = 32;
constexpr int kLearns = 7;              // per client: two more than the store keeps
constexpr int kThinksAtOnce = 6;        // per client, sent together with the learns after the first
constexpr int kGenerationsKept = 5;

// Resident memory the server may hold after the run. Sanitizer builds keep shadow memory and quarantine.
#if COGNIFLUX_ADDRESS_SANITIZER || COGNIFLUX_THREAD_SANITIZER
constexpr long kMaxResidentKib = 1536 * 1024;
#else
constexpr long kMaxResidentKib = 256 * 1024;
#endif

std::string Signature(int client) { return "application/x-vnd.cogniflux-load-" + std::to_string(client); }

// What one client sent and what came back, by request token.
struct ClientRun {
  std::map<std::string, std::string> expected;  // token -> expected reply ("leok" / "thok")
  std::map<std::string, std::vector<std::string>> received;  // token -> replies
  int acknowledgements = 0;                     // 'rslt' answers to synchronous sends
  int synchronous = 0;
  std::vector<std::string> problems;
};

// One client: its first learn alone (so that a generation 0 exists), then the other learns and a series of
// thinks all at once; odd clients send synchronously (and must be acknowledged), even ones asynchronously.
void Run_Client(int client, test_support::ReplyCollector* app, ClientRun* run) {
  const std::string signature = Signature(client);
  const bool synchronous = client % 2 == 1;
  auto send = [&](BMessage request, const std::string& token, const char* kind) {
    run->expected[token] = kind;
    if (synchronous) {
      ++run->synchronous;
      if (reliability::Send_Waiting(std::move(request)) == kAcknowledgement) ++run->acknowledgements;
    } else if (reliability::Send(std::move(request)) != B_OK) {
      run->problems.push_back("send of " + token + " failed");
    }
  };
  auto collect = [&](size_t until) {
    size_t got = 0;
    for (const auto& [token, replies] : run->received) got += replies.size();
    while (got < until) {
      std::optional<BMessage> reply = app->Next(0, std::chrono::seconds(120));
      if (!reply) {
        run->problems.push_back("no reply within 120 s after " + std::to_string(got) + " of " +
                                std::to_string(until));
        return;
      }
      const char* token = reply->FindString(kRequestToken);
      run->received[token ? token : "(no token)"].push_back(Describe_Reply(*reply));
      ++got;
    }
  };

  send(reliability::Small_Learn(signature, signature + "/learn-0", 1000 + client), signature + "/learn-0", "leok");
  collect(1);
  for (int i = 1; i < kLearns; ++i) {
    const std::string token = signature + "/learn-" + std::to_string(i);
    send(reliability::Small_Learn(signature, token, 1000 + client * kLearns + i), token, "leok");
    if (i <= kThinksAtOnce) {
      const std::string think = signature + "/think-" + std::to_string(i);
      // Generation 0 exists from the first reply on, whatever the learns in flight do to the store.
      send(reliability::Think_Request(signature, {{1, 0}, {0, 1}}, think), think, "thok");
    }
  }
  collect(run->expected.size());
}

TEST(LoadTest, ThirtyTwoClientsAtOnceGetEveryReplyAndKeepTheirGenerations) {
  test_support::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  test_support::TempDir data("cogniflux-load");
  reliability::LiveServer server(data.path());
  std::string error;
  ASSERT_TRUE(server.Start({"--max-training-seconds", "60"}, &error)) << error;
  const long resident_before = server.Resident_Kib();

  std::vector<std::unique_ptr<test_support::ReplyCollector>> apps;
  for (int c = 0; c < kClients; ++c) {
    apps.push_back(std::make_unique<test_support::ReplyCollector>(Signature(c).c_str()));
    ASSERT_EQ(apps.back()->InitCheck(), B_OK) << Signature(c);
  }
  std::vector<ClientRun> runs(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) threads.emplace_back(Run_Client, c, apps[size_t(c)].get(), &runs[size_t(c)]);
  for (std::thread& t : threads) t.join();

  // The generations each client must end with: 0 to -4, each held by exactly one loadable file; -5 by none.
  int queries = 0;
  for (int c = 0; c < kClients; ++c) {
    for (int g = 0; g >= -kGenerationsKept; --g) {
      std::vector<std::string> leaves;
      ASSERT_EQ(reliability::Query_Leaves(data.path(), Signature(c), g, &leaves), B_OK);
      ++queries;
      EXPECT_EQ(leaves.size(), g > -kGenerationsKept ? 1u : 0u) << Signature(c) << " generation " << g;
      for (const std::string& leaf : leaves) {
        std::string why;
        EXPECT_TRUE(reliability::Network_Loads(reliability::Settings_Dir(data.path()) + "/" + leaf, &why))
            << leaf << ": " << why;
      }
    }
  }
  const long resident_after = server.Resident_Kib();

  // Once the server has ended nothing more can come from it; a round trip through each client's loop
  // then proves that every message the server sent has been taken in.
  const test_support::ChildProcess::Status status = server.Stop();
  EXPECT_TRUE(status.exited && status.exit_code == 0) << status.Describe() << "\n" << server.Stderr();
  int requests = 0, replies = 0, acknowledgements = 0, synchronous = 0;
  for (int c = 0; c < kClients; ++c) {
    BMessenger to_client(Signature(c).c_str());
    BMessage ping(four_cc("ping")), answer;
    ASSERT_EQ(to_client.SendMessage(&ping, &answer, 10'000'000, 10'000'000), B_OK);
    ASSERT_TRUE(apps[size_t(c)]->Next(four_cc("ping"), std::chrono::seconds(10)).has_value());
    EXPECT_EQ(apps[size_t(c)]->Count(), 0u) << Signature(c) << " got messages beyond one reply per request";

    const ClientRun& run = runs[size_t(c)];
    for (const std::string& problem : run.problems) ADD_FAILURE() << Signature(c) << ": " << problem;
    EXPECT_EQ(run.acknowledgements, run.synchronous) << Signature(c);
    for (const auto& [token, kind] : run.expected) {
      const auto it = run.received.find(token);
      ASSERT_NE(it, run.received.end()) << token << " got no reply";
      EXPECT_EQ(it->second, std::vector<std::string>{kind}) << token;
    }
    for (const auto& [token, got] : run.received) {
      EXPECT_EQ(run.expected.count(token), 1u) << "a reply for a request never sent: " << token;
      replies += int(got.size());
    }
    requests += int(run.expected.size());
    acknowledgements += run.acknowledgements;
    synchronous += run.synchronous;
  }

  // Nothing but the clients' files is left in the settings directory: no temporary file, no duplicate.
  EXPECT_EQ(reliability::Store_Leaves(data.path()).size(), size_t(kClients * kGenerationsKept));
  EXPECT_EQ(reliability::Catalogue_Integrity(data.path()), "ok");
  EXPECT_GT(resident_after, 0);
  EXPECT_LT(resident_after, kMaxResidentKib) << "resident memory after the run, KiB";

  std::printf("load figures: clients %d, requests %d, replies checked %d, synchronous sends %d acknowledged %d, "
              "store queries %d, files %zu, server VmRSS before %ld KiB, after %ld KiB\n",
              kClients, requests, replies, synchronous, acknowledgements, queries,
              reliability::Store_Leaves(data.path()).size(), resident_before, resident_after);
  ::testing::Test::RecordProperty("requests", requests);
  ::testing::Test::RecordProperty("replies", replies);
  ::testing::Test::RecordProperty("vmrss_after_kib", std::to_string(resident_after));
  apps.clear();
}

}  // namespace
