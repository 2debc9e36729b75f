// Servers sharing one PostgreSQL store, end to end: each cogniflux-server on a private bus of its own, the
// real `cogniflux` command line on each bus, one private cluster for the test program. A learn on one server
// is thought on by the other; learns under one signature split across both keep five unique generations;
// a database stopped and started between learns loses no acknowledged network; and one role cannot reach
// another role's networks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/bus_name.h"
#include "protocol/protocol.h"
#include "tests/support/child_process.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::seconds;
using test_support::ChildProcess;

const std::string kCli = COGNIFLUX_CLI;
const std::string kServer = COGNIFLUX_SERVER;
const std::string kData = COGNIFLUX_EXAMPLES_DATA;
constexpr const char* kSignature = "application/x-vnd.cogniflux-shared-e2e";

std::vector<std::string> Xor_Learn(int seed) {
  return {"learn",      "--layers",  "2,4,1", "--learning-rate", "0.5",          "--momentum", "0.9",
          "--tolerance", "0.1",      "--seed", std::to_string(seed), "--max-passes", "100000",   "--as",
          kSignature,    kData + "/xor.data"};
}

struct CliRun {
  int exit = -1;
  std::string out;
  std::string err;
};

// One server on a bus of its own, with the shared store as `role`.
class SharedServer {
 public:
  SharedServer(const std::string& uri) : uri_(uri) {}

  // Starts it and waits for its name on the bus; false with its log when it ended or never showed.
  bool Start(std::string* log) {
    if (!Launch()) return false;
    std::string name;
    bus_name_for_signature(protocol::kServerSignature, &name);
    const bool up = bus_.WaitForName(name, seconds(30));
    if (!up) *log = server_->Stderr();
    return up;
  }

  // Starts the process alone.
  bool Launch() {
    server_ = std::make_unique<ChildProcess>();
    return server_->Start(
        kServer, {"--data-dir", data_.path(), "--store", uri_, "--learn-workers", "4", "--think-workers", "4"},
        Environment());
  }

  // Runs the command line against this server.
  CliRun Cli(const std::vector<std::string>& args) const {
    ChildProcess child;
    CliRun run;
    if (!child.Start(kCli, args, Environment())) return run;
    const ChildProcess::Status status = child.Wait(seconds(120));
    run.exit = status.exited ? status.exit_code : -1;
    run.out = child.Stdout();
    run.err = child.Stderr();
    return run;
  }

  std::string Log() const { return server_ != nullptr ? server_->Stderr() : ""; }
  ChildProcess& Process() { return *server_; }
  bool Bus_Ok() const { return bus_.ok(); }

  ~SharedServer() {
    if (server_ != nullptr && server_->Running()) {
      server_->Signal(SIGTERM);
      server_->Wait(seconds(10));
    }
  }

 private:
  test_support::ChildOptions Environment() const {
    return test_support::ChildOptions{{{"DBUS_SESSION_BUS_ADDRESS", bus_.Address()}}, {}, data_.path()};
  }

  const std::string uri_;
  test_support::PrivateBus bus_;
  test_support::TempDir data_{"cogniflux-shared"};
  std::unique_ptr<ChildProcess> server_;
};

class SharedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = test_support::Fresh_Database({"alice", "bob"});
    ASSERT_FALSE(database_.empty());
    // The administrator makes the schema, as docs/operations.md tells.
    ChildProcess init;
    ASSERT_TRUE(init.Start(kServer, {"--store", Cluster().Uri("postgres", database_), "--init-store"}));
    const ChildProcess::Status status = init.Wait(seconds(60));
    ASSERT_TRUE(status.exited && status.exit_code == 0) << init.Stderr();
    ASSERT_NE(init.Stdout().find("created the store's schema, version 4"), std::string::npos) << init.Stdout();
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& server : servers_) std::cerr << "server log:\n" << server->Log();
    }
  }

  test_support::PostgresCluster& Cluster() { return test_support::Test_Cluster(); }

  SharedServer& Server(const std::string& role) {
    servers_.push_back(std::make_unique<SharedServer>(Cluster().Uri(role, database_)));
    SharedServer& server = *servers_.back();
    EXPECT_TRUE(server.Bus_Ok());
    std::string log;
    EXPECT_TRUE(server.Start(&log)) << log;
    return server;
  }

  // The random seeds of the stored networks of `role`, generation 0 first, from their lineage.
  std::vector<std::string> Seeds(const std::string& role) {
    std::vector<std::string> seeds;
    for (int32 g = 0; g >= -4; --g) {
      const std::string seed = Cluster().Value(
          "SELECT (lineage::json)->>'random_seed' FROM cogniflux.networks WHERE owner = '" + role +
              "' AND generation = " + std::to_string(g),
          database_);
      if (!seed.empty()) seeds.push_back(seed);
    }
    return seeds;
  }

  std::string database_;
  std::vector<std::unique_ptr<SharedServer>> servers_;
};

TEST_F(SharedStoreTest, ALearnOnOneServerIsThoughtOnByTheOtherAlike) {
  SharedServer& one = Server("alice");
  SharedServer& two = Server("alice");
  const CliRun learn = one.Cli(Xor_Learn(42));
  ASSERT_EQ(learn.exit, 0) << learn.err;
  const CliRun here = one.Cli({"think", "--as", kSignature, kData + "/xor-inputs.csv"});
  const CliRun there = two.Cli({"think", "--as", kSignature, kData + "/xor-inputs.csv"});
  ASSERT_EQ(here.exit, 0) << here.err;
  ASSERT_EQ(there.exit, 0) << there.err;
  EXPECT_EQ(there.out, here.out);
  EXPECT_EQ(std::count(there.out.begin(), there.out.end(), '\n'), 4);
  // A second learn on the other server is what the first one's next think runs on.
  const CliRun again = two.Cli(Xor_Learn(7));
  ASSERT_EQ(again.exit, 0) << again.err;
  const CliRun newest = one.Cli({"think", "--as", kSignature, kData + "/xor-inputs.csv"});
  const CliRun older = one.Cli({"think", "-g", "-1", "--as", kSignature, kData + "/xor-inputs.csv"});
  EXPECT_EQ(older.out, here.out);
  EXPECT_NE(newest.out, here.out);
  EXPECT_EQ(two.Cli({"think", "--as", kSignature, kData + "/xor-inputs.csv"}).out, newest.out);
}

TEST_F(SharedStoreTest, ANameGivenOnOneServerThinksOnTheOtherAfterItsLearnsAgedTheRestOut) {
  SharedServer& one = Server("alice");
  SharedServer& two = Server("alice");
  ASSERT_EQ(one.Cli(Xor_Learn(42)).exit, 0);
  const CliRun here = one.Cli({"think", "--as", kSignature, kData + "/xor-inputs.csv"});
  ASSERT_EQ(here.exit, 0) << here.err;
  const CliRun tagged = one.Cli({"tag", "production", "--as", kSignature});
  ASSERT_EQ(tagged.exit, 0) << tagged.err;
  for (int seed = 1; seed <= 6; ++seed) ASSERT_EQ(two.Cli(Xor_Learn(seed)).exit, 0) << seed;

  EXPECT_EQ(Cluster().Value("SELECT count(*) FROM cogniflux.networks", database_), "5");
  for (SharedServer* server : {&one, &two}) {
    const CliRun named = server->Cli({"think", "--name", "production", "--as", kSignature, kData + "/xor-inputs.csv"});
    ASSERT_EQ(named.exit, 0) << named.err;
    EXPECT_EQ(named.out, here.out);
  }
  // Moved on the other server, the name is the newest network's on both.
  ASSERT_EQ(two.Cli({"tag", "production", "--as", kSignature}).exit, 0);
  const CliRun newest = one.Cli({"think", "--as", kSignature, kData + "/xor-inputs.csv"});
  EXPECT_EQ(one.Cli({"think", "--name", "production", "--as", kSignature, kData + "/xor-inputs.csv"}).out, newest.out);
  EXPECT_NE(newest.out, here.out);
}

TEST_F(SharedStoreTest, SixteenLearnsSplitAcrossTwoServersKeepFiveUniqueGenerations) {
  SharedServer* servers[] = {&Server("alice"), &Server("alice")};
  std::vector<CliRun> runs(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] { runs[size_t(i)] = servers[i % 2]->Cli(Xor_Learn(100 + i)); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const CliRun& run : runs) EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(Cluster().Value("SELECT count(*) FROM cogniflux.networks", database_), "5");
  EXPECT_EQ(Cluster().Value("SELECT string_agg(generation::text, ',' ORDER BY generation DESC)"
                            " FROM cogniflux.networks",
                            database_),
            "0,-1,-2,-3,-4");
  const std::vector<std::string> seeds = Seeds("alice");
  EXPECT_EQ(std::set<std::string>(seeds.begin(), seeds.end()).size(), 5u);
  // Every one of them loads, on either server.
  for (int32 g = 0; g >= -4; --g) {
    const CliRun think =
        servers[size_t(-g) % 2]->Cli({"think", "-g", std::to_string(g), "--as", kSignature, kData + "/xor-inputs.csv"});
    EXPECT_EQ(think.exit, 0) << g << ": " << think.err;
  }
}

TEST_F(SharedStoreTest, ADatabaseStoppedBetweenLearnsLosesNoAcknowledgedNetwork) {
  SharedServer& server = Server("alice");
  for (int seed = 1; seed <= 3; ++seed) ASSERT_EQ(server.Cli(Xor_Learn(seed)).exit, 0);

  ASSERT_TRUE(Cluster().Stop());
  // The requests get their usual error replies with the store's reason, and the log says why.
  const CliRun refused = server.Cli(Xor_Learn(4));
  EXPECT_NE(refused.exit, 0);
  EXPECT_NE(refused.err.find("Network could not be stored: the database cannot be reached"), std::string::npos)
      << refused.err;
  const CliRun think = server.Cli({"think", "--as", kSignature, kData + "/xor-inputs.csv"});
  EXPECT_NE(think.exit, 0);
  // The think's look-up of the network's annotations is the first request to meet the lost database.
  EXPECT_NE(think.err.find("the database cannot be reached"), std::string::npos) << think.err;
  const CliRun list = server.Cli({"list", "--as", kSignature});
  EXPECT_NE(list.exit, 0);
  EXPECT_NE(list.err.find("the database cannot be reached"), std::string::npos) << list.err;
  EXPECT_NE(server.Log().find("error \"Network could not be stored\": the database cannot be reached"),
            std::string::npos);
  // A server that starts meanwhile says why it cannot, and ends.
  SharedServer late(Cluster().Uri("alice", database_));
  ASSERT_TRUE(late.Launch());
  const ChildProcess::Status ended = late.Process().Wait(seconds(30));
  EXPECT_TRUE(ended.exited && ended.exit_code == 1) << ended.Describe();
  EXPECT_NE(late.Log().find("cannot prepare the shared store in database \"" + database_), std::string::npos)
      << late.Log();
  EXPECT_NE(late.Log().find("the database cannot be reached"), std::string::npos) << late.Log();

  ASSERT_TRUE(Cluster().Start());
  for (int seed = 5; seed <= 6; ++seed) {
    const CliRun learn = server.Cli(Xor_Learn(seed));
    EXPECT_EQ(learn.exit, 0) << learn.err;
  }
  EXPECT_EQ(Seeds("alice"), (std::vector<std::string>{"6", "5", "3", "2", "1"}));
}

// Learns one after another while the database stops and starts: each gets either its OK, and then its
// network is stored, or the store's error; the five newest acknowledged are the five stored.
TEST_F(SharedStoreTest, ADatabaseRestartedDuringLearnsKeepsEveryAcknowledgedNetwork) {
  SharedServer& server = Server("alice");
  std::atomic<bool> restarted{false};
  std::vector<int> acknowledged;
  std::vector<std::string> failures;
  std::thread learner([&] {
    int after_restart = 0;
    for (int seed = 1; seed <= 200 && after_restart < 5; ++seed) {
      const bool counts = restarted.load();
      const CliRun run = server.Cli(Xor_Learn(seed));
      if (run.exit == 0) {
        acknowledged.push_back(seed);
        if (counts) ++after_restart;
      } else {
        failures.push_back(run.err);
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(Cluster().Stop());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_TRUE(Cluster().Start());
  restarted.store(true);
  learner.join();
  EXPECT_FALSE(failures.empty()) << "no learn met the stopped database";
  for (const std::string& failure : failures) {
    EXPECT_NE(failure.find("Network could not be stored"), std::string::npos) << failure;
  }
  ASSERT_GE(acknowledged.size(), 5u);
  std::vector<std::string> newest;
  for (size_t k = 0; k < 5; ++k) newest.push_back(std::to_string(acknowledged[acknowledged.size() - 1 - k]));
  EXPECT_EQ(Seeds("alice"), newest);
}

TEST_F(SharedStoreTest, OneRoleCannotListThinkOnOrAgeAnothersNetworks) {
  SharedServer& alice = Server("alice");
  SharedServer& bob = Server("bob");
  ASSERT_EQ(alice.Cli(Xor_Learn(42)).exit, 0);
  const CliRun listed = bob.Cli({"list", "--as", kSignature});
  EXPECT_EQ(listed.out.find("generation"), std::string::npos) << listed.out;
  EXPECT_NE(bob.Cli({"think", "--as", kSignature, kData + "/xor-inputs.csv"}).exit, 0);
  EXPECT_NE(bob.Cli({"remove", "-g", "0", "--as", kSignature}).exit, 0);
  EXPECT_NE(bob.Cli({"export", "-g", "0", "--as", kSignature}).exit, 0);
  for (int seed = 1; seed <= 5; ++seed) ASSERT_EQ(bob.Cli(Xor_Learn(seed)).exit, 0);
  EXPECT_EQ(Seeds("alice"), (std::vector<std::string>{"42"}));
  EXPECT_EQ(Seeds("bob"), (std::vector<std::string>{"5", "4", "3", "2", "1"}));
  EXPECT_EQ(alice.Cli({"think", "--as", kSignature, kData + "/xor-inputs.csv"}).exit, 0);
}

}  // namespace
