// Another role's locks against a real server on the shared store: a cogniflux-server of Alice's on a private
// bus, the real `cogniflux` command line, and Bob's own SQL on the test program's cluster. Whatever Bob locks,
// Alice's learns answer within the store's lock timeout (and her wait for a connection), and her status and
// list answer meanwhile, while Bob holds every connection of her learns; the store's reason reaches the reply,
// and no reply and no line of the log holds her password.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/bus_name.h"
#include "protocol/protocol.h"
#include "server/store/postgres_connection.h"
#include "tests/store/store_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::steady_clock;
using test_support::ChildProcess;

const std::string kCli = COGNIFLUX_CLI;
const std::string kData = COGNIFLUX_EXAMPLES_DATA;
const std::string kPassword = "hunter2-secret";  // the test cluster trusts its socket and never asks for it
constexpr int kConnections = 2;

struct CliRun {
  int exit = -1;
  std::string out;
  std::string err;
  double seconds = 0;
};

class SharedStoreLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = test_support::Fresh_Database({"alice", "bob"});
    ASSERT_FALSE(database_.empty());
    ASSERT_EQ(store_test::Make_Schema(database_), "");
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    uri_ = "postgresql://alice:" + kPassword + "@/" + database_ + "?host=" + Cluster().Directory();
    ASSERT_TRUE(server_.Start(COGNIFLUX_SERVER_PATH,
                              {"--data-dir", data_.path(), "--store", uri_, "--learn-workers", "4",
                               "--store-connections", std::to_string(kConnections), "--store-lock-timeout", "4",
                               "--store-wait", "1"},
                              Environment()));
    std::string name;
    bus_name_for_signature(protocol::kServerSignature, &name);
    ASSERT_TRUE(bus_.WaitForName(name, std::chrono::seconds(30))) << server_.Stderr();
  }

  void TearDown() override {
    if (server_.Running()) {
      server_.Signal(SIGTERM);
      server_.Wait(std::chrono::seconds(10));
    }
    if (HasFailure()) std::fprintf(stderr, "server log:\n%s", server_.Stderr().c_str());
  }

  test_support::PostgresCluster& Cluster() { return test_support::Test_Cluster(); }

  test_support::ChildOptions Environment() const {
    return test_support::ChildOptions{{{"DBUS_SESSION_BUS_ADDRESS", bus_.Address()}}, {}, data_.path()};
  }

  // Runs the command line against the server; none of its waits passes 30 s.
  CliRun Cli(std::vector<std::string> args) const {
    args.insert(args.begin() + 1, {"--timeout", "30"});
    ChildProcess child;
    CliRun run;
    const auto start = steady_clock::now();
    if (!child.Start(kCli, args, Environment())) return run;
    const ChildProcess::Status status = child.Wait(std::chrono::seconds(60));
    run.seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
    run.exit = status.exited ? status.exit_code : -1;
    run.out = child.Stdout();
    run.err = child.Stderr();
    return run;
  }

  static std::vector<std::string> Learn(const std::string& signature) {
    return {"learn", "--layers", "2,4,1", "--learning-rate", "0.5", "--momentum", "0.9", "--tolerance", "0.1",
            "--seed", "42", "--max-passes", "100000", "--as", signature, kData + "/xor.data"};
  }

  // A connection of Bob's, for his own SQL.
  std::unique_ptr<PostgresConnection> Bob() {
    std::unique_ptr<PostgresConnection> bob;
    const Status connected = PostgresConnection::Connect(Cluster().Uri("bob", database_), &bob);
    EXPECT_TRUE(connected.Ok()) << connected.To_String();
    return bob;
  }

  // How many of Alice's sessions wait for a lock.
  int Waiting_On_Locks() {
    return std::stoi("0" + Cluster().Value("SELECT count(*) FROM pg_stat_activity WHERE usename = 'alice' AND"
                                           " datname = '" + database_ + "' AND wait_event_type = 'Lock'",
                                           database_));
  }

  std::string database_;
  std::string uri_;
  test_support::PrivateBus bus_;
  test_support::TempDir data_{"cogniflux-locks"};
  ChildProcess server_;
};

TEST_F(SharedStoreLocksTest, AnotherRolesLocksLeaveLearnsListAndStatusAnswering) {
  const std::vector<std::string> signatures = {"application/x-vnd.locks-1", "application/x-vnd.locks-2",
                                               "application/x-vnd.locks-3", "application/x-vnd.locks-4"};
  // Bob holds every advisory key he can compute (the one that used to serialise Alice's updates of each
  // signature, the schema's) and his own rows of the same signatures.
  std::unique_ptr<PostgresConnection> advisory = Bob();
  ASSERT_NE(advisory, nullptr);
  ASSERT_TRUE(advisory->Run("SELECT pg_advisory_lock($1)", {PostgresValue::Of(int64(0x43464c5853434845))}).Ok());
  ASSERT_TRUE(advisory->Run("BEGIN", {}).Ok());
  for (const std::string& signature : signatures) {
    const PostgresValue key = PostgresValue::Bytes(signature);
    ASSERT_TRUE(
        advisory->Run("SELECT pg_advisory_lock(hashtextextended('alice/' || encode($1, 'hex'), 0))", {key}).Ok());
    ASSERT_TRUE(advisory->Run("INSERT INTO cogniflux.signature_locks (signature) VALUES ($1)", {key}).Ok());
    ASSERT_TRUE(advisory->Run("SELECT 1 FROM cogniflux.signature_locks WHERE signature = $1 FOR UPDATE", {key}).Ok());
  }
  const CliRun beside_advisory = Cli(Learn(signatures[0]));
  EXPECT_EQ(beside_advisory.exit, 0) << beside_advisory.err;
  EXPECT_EQ(beside_advisory.out.rfind("OK\n", 0), 0u) << beside_advisory.out;

  // Bob locks the networks table, as a role that may delete rows of its own may. Four learns at once: two
  // hold the learns' two connections, waiting on his lock, and the other two wait for a connection.
  std::unique_ptr<PostgresConnection> table = Bob();
  ASSERT_NE(table, nullptr);
  ASSERT_TRUE(table->Run("BEGIN", {}).Ok());
  ASSERT_TRUE(table->Run("LOCK TABLE cogniflux.networks IN EXCLUSIVE MODE", {}).Ok());
  std::vector<CliRun> learns(signatures.size());
  std::vector<std::thread> threads;
  for (size_t k = 0; k < signatures.size(); ++k) {
    threads.emplace_back([&, k] { learns[k] = Cli(Learn(signatures[k])); });
  }
  const auto deadline = steady_clock::now() + std::chrono::seconds(20);
  while (Waiting_On_Locks() < kConnections && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Waiting_On_Locks(), kConnections) << "the learns never reached the store";
  // The status never touches the store; the list has a connection of its own, and Bob's lock lets reads by.
  const CliRun status = Cli({"status"});
  EXPECT_EQ(status.exit, 0) << status.err;
  const CliRun list = Cli({"list", "--as", signatures[0]});
  EXPECT_EQ(list.exit, 0) << list.err;
  EXPECT_NE(list.out.find("trained"), std::string::npos) << list.out;
  const int still_waiting = Waiting_On_Locks();
  for (std::thread& thread : threads) thread.join();

  const std::string timed_out = "Network could not be stored: the database refused: ERROR: canceling statement due to "
                                "lock timeout: another session held a lock the statement needed for 4 s, the store's "
                                "lock timeout";
  const std::string busy =
      "Server busy: all 2 connections of the learns and thinks to the shared store stayed in use for 1 s";
  int timeouts = 0;
  int refusals = 0;
  for (const CliRun& learn : learns) {
    EXPECT_EQ(learn.exit, 1) << learn.out;
    const bool is_timeout = learn.err.find(timed_out) != std::string::npos;
    const bool is_busy = learn.err.find(busy) != std::string::npos;
    EXPECT_TRUE(is_timeout || is_busy) << learn.err;
    timeouts += is_timeout;
    refusals += is_busy;
    EXPECT_EQ(learn.err.find("hunter2"), std::string::npos) << learn.err;
  }
  EXPECT_GE(timeouts, 1);
  EXPECT_GE(refusals, 1);
  std::printf("lock figures: learn beside Bob's advisory locks and rows %.2f s; under his table lock, with %d "
              "connections, %d lock timeouts and %d busy refusals in",
              beside_advisory.seconds, kConnections, timeouts, refusals);
  for (const CliRun& learn : learns) std::printf(" %.2f", learn.seconds);
  std::printf(" s; meanwhile status %.2f s and list %.2f s, with %d sessions still waiting on the lock\n",
              status.seconds, list.seconds, still_waiting);

  // Once Bob lets go, learns store again, and nothing was half stored.
  ASSERT_TRUE(table->Run("COMMIT", {}).Ok());
  const CliRun after = Cli(Learn(signatures[1]));
  EXPECT_EQ(after.exit, 0) << after.err;
  EXPECT_EQ(Cluster().Value("SELECT count(*) FROM cogniflux.networks", database_), "2");
  EXPECT_TRUE(advisory->Run("ROLLBACK", {}).Ok());
  EXPECT_EQ(server_.Stderr().find("hunter2"), std::string::npos);
  EXPECT_NE(server_.Stderr().find("error \"Network could not be stored\": the database refused"), std::string::npos);
}

}  // namespace
