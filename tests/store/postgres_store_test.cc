// What the shared store in PostgreSQL does beyond the behaviour every store shares: its schema, row-level
// security between roles, several servers (store objects) on one database, a database lost and back, and
// the import of a local store by cogniflux-server --import-local.
#include "server/store/postgres_network_store.h"
#include "server/store/make_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/volume.h"
#include "server/base/server_limits.h"
#include "server/base/status.h"
#include "server/store/file_network_store.h"
#include "server/store/postgres_connection.h"
#include "server/store/postgres_schema.h"
#include "tests/store/store_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/temp_dir.h"

namespace {

// The import test adds 0 to 5 to this, so that the networks it copies have different stamps to
// compare.
constexpr uint32 kStamp = 1700000000;
constexpr const char* kSignature = "application/x-shared";

// Each test gets a fresh database with the roles alice and bob, on a cluster that Test_Cluster()
// hands out. A new database has no schema, so a test that stores as alice or bob first calls
// Make_Schema. A test that stops the cluster has to start it again for the tests after it.
class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The local file store of the import test lives under this root, which is why root_.path() is
    // the directory given to --import-local.
    ASSERT_EQ(set_boot_volume_root(root_.path().c_str()), B_OK);
    database_ = test_support::Fresh_Database({"alice", "bob"});
    ASSERT_FALSE(database_.empty());
  }

  test_support::PostgresCluster& Cluster() { return test_support::Test_Cluster(); }

  // A store object of `role`, as one server would have it, prepared (or not).
  std::unique_ptr<PostgresNetworkStore> Store(const std::string& role, bool prepare = true) {
    // The counter gives each store object its own cache directory, cache-1, cache-2 and so on, so
    // two objects stand for two servers that have just the database in common.
    auto store = std::make_unique<PostgresNetworkStore>(Cluster().Uri(role, database_),
                                                        root_.File("cache-" + std::to_string(++stores_)));
    if (prepare) {
      // A failed preparation is reported but the store is still returned. Pass `prepare` as false
      // where the outcome of Prepare is itself what the test checks.
      const Status prepared = store->Prepare(nullptr);
      EXPECT_TRUE(prepared.Ok()) << prepared.To_String();
    }
    return store;
  }

  // Static and checked with EXPECT, so that it can be called from the threads some tests start,
  // which hold a store but not the fixture.
  static std::string Add(NetworkStore& store, const std::string& text, const char* signature = kSignature) {
    std::string name;
    const Status added = store.Add(signature, kStamp, text, &name);
    EXPECT_TRUE(added.Ok()) << added.To_String();
    return name;
  }

  // The text of generation `generation` by Find, "" when there is none.
  static std::string Text(NetworkStore& store, int32 generation, StoredNetworkId* id = nullptr) {
    // `id` is written only when the network was found. A caller that reuses an id variable must
    // check the text too, or it may compare the value of an earlier call.
    StoredNetwork found;
    if (!store.Find(kSignature, generation, &found).Ok()) return "";
    if (id != nullptr) *id = found.id;
    return test_support::ReadWholeFile(found.path);
  }

  static std::vector<std::string> Texts(NetworkStore& store) {
    std::vector<StoredNetworkInfo> listed;
    EXPECT_TRUE(store.List(kSignature, &listed).Ok());
    std::vector<std::string> texts;
    for (const StoredNetworkInfo& info : listed) {
      // The size is read before the text is pushed, so the expected generations are 0, -1, -2 and
      // so on: newest first, without a gap.
      EXPECT_EQ(info.generation, -int32(texts.size()));
      texts.push_back(Text(store, info.generation));
    }
    return texts;
  }

  test_support::TempDir root_;
  std::string database_;
  int stores_ = 0;
};

TEST_F(PostgresStoreTest, TheSchemaIsMadeOnceAndRefusedWhenItCannotBeUsed) {
  // A plain role may not create tables in the database: it is told who can.
  std::unique_ptr<PostgresNetworkStore> alice = Store("alice", false);
  Status prepared = alice->Prepare(nullptr);
  EXPECT_TRUE(prepared.Is_Not_Stored()) << prepared.To_String();
  EXPECT_NE(prepared.Text().find("may not create the store's tables"), std::string::npos) << prepared.Text();
  EXPECT_NE(prepared.Text().find("--init-store"), std::string::npos) << prepared.Text();

  // The administrator's start-up makes it; later ones find it current, whoever they are.
  std::unique_ptr<PostgresNetworkStore> admin = Store("postgres", false);
  ASSERT_TRUE(admin->Prepare(nullptr).Ok());
  EXPECT_TRUE(admin->Schema().created);
  EXPECT_EQ(admin->Schema().version_found, 0);
  alice = Store("alice", false);
  ASSERT_TRUE(alice->Prepare(nullptr).Ok());
  EXPECT_FALSE(alice->Schema().created);
  EXPECT_FALSE(alice->Schema().upgraded);
  EXPECT_EQ(alice->Schema().version_found, kStoreSchemaVersion);
  EXPECT_EQ(alice->Schema().store_id, admin->Schema().store_id);
  EXPECT_FALSE(alice->Schema().store_id.empty());

  // A schema of a later build is left alone.
  ASSERT_EQ(Cluster().Sql("UPDATE cogniflux.store_schema SET version = 99", database_), "");
  prepared = Store("alice", false)->Prepare(nullptr);
  EXPECT_TRUE(prepared.Is_Not_Stored());
  EXPECT_NE(prepared.Text().find("version 99, newer than this server's " + std::to_string(kStoreSchemaVersion)),
            std::string::npos)
      << prepared.Text();
}

TEST_F(PostgresStoreTest, AStoreThatCannotBeUsedIsRefusedWithItsReason) {
  // For libpq a host that is a directory path means the Unix socket in that directory, so these
  // cases need no network.
  const std::string socket = "host=" + Cluster().Directory();
  struct Case {
    std::string uri;
    const char* reason;
  };
  // The cases fail at successive stages: text that is not a PostgreSQL address, an address that
  // cannot be parsed, a server that cannot be reached, and a reachable server that lacks the
  // database or the role.
  const Case cases[] = {
      {"mysql://db.example.com/cogniflux", "the store must be a postgresql:// URI or a libpq connection string"},
      {"/var/lib/cogniflux", "the store must be a postgresql:// URI or a libpq connection string"},
      {"postgresql://[::1/cogniflux", "the connection string cannot be read"},
      {"postgresql:///cogniflux?host=/nonexistent&user=alice", "the database cannot be reached"},
      {"host=/nonexistent dbname=cogniflux user=alice", "the database cannot be reached"},
      {"postgresql:///missing?" + socket + "&user=alice", "database \"missing\" does not exist"},
      {"postgresql:///" + database_ + "?" + socket + "&user=nobody_here", "role \"nobody_here\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    std::string error;
    std::unique_ptr<NetworkStore> store = Make_Network_Store(c.uri, &error);
    // A refusal may come at once, as a null store with `error` set, or later from Prepare; either
    // way the user must get the reason.
    const std::string why = store == nullptr ? error : store->Prepare(nullptr).Text();
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    // The server's own choice, by --store, fails its start-up with the same reason.
    server_limits.store_uri = c.uri;
    // Without arguments the function takes the address from server_limits. Its result is used here
    // without a null check, so a bad address has to come back as a store whose Prepare fails.
    const Status prepared = Make_Network_Store()->Prepare(nullptr);
    EXPECT_FALSE(prepared.Ok());
    EXPECT_NE(prepared.Text().find(c.reason), std::string::npos) << prepared.Text();
    // The setting is global and would otherwise reach the tests that follow. The checks above are
    // EXPECTs, so a failing one does not skip this line.
    server_limits.store_uri.clear();
  }
}

// A connection string of keyword=value pairs serves as well as a URI, with the same networks.
TEST_F(PostgresStoreTest, AKeywordConnectionStringServesTheSameStore) {
  ASSERT_EQ(store_test::Make_Schema(database_), "");
  std::unique_ptr<PostgresNetworkStore> by_uri = Store("alice");
  Add(*by_uri, "one");
  std::string error;
  std::unique_ptr<NetworkStore> by_keywords = Make_Network_Store(
      "host=" + Cluster().Directory() + " dbname=" + database_ + " user=alice", &error);
  ASSERT_NE(by_keywords, nullptr) << error;
  ASSERT_TRUE(by_keywords->Prepare(nullptr).Ok());
  EXPECT_EQ(Texts(*by_keywords), (std::vector<std::string>{"one"}));
  // The description names database, host and role, read out of the keyword form here. It carries
  // the same words that the failed commands print in the next test.
  EXPECT_EQ(by_keywords->Where(), "shared store in database \"" + database_ + "\" on " + Cluster().Directory() +
                                      " as role \"alice\"");
}

// The administrator's commands of the program say what is wrong and end with status 1.
TEST_F(PostgresStoreTest, TheStoreCommandsRefuseWhatTheyCannotUse) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::string missing = "postgresql:///missing?host=" + Cluster().Directory() + "&user=alice";
  const std::string needs = " needs --store with a postgresql:// URI or connection string";
  // The first three cases fail on their arguments, before a database is involved. The fourth has a
  // proper address but no such database, and the fifth reaches the database with a role that may
  // not create tables there.
  const Case cases[] = {
      {{"--init-store"}, "--init-store" + needs},
      {{"--store", "mysql://db/x", "--init-store"}, "--init-store" + needs},
      {{"--import-local", root_.path()}, "--import-local" + needs},
      {{"--store", missing, "--init-store"},
       "cannot prepare the shared store in database \"missing\" on " + Cluster().Directory() +
           " as role \"alice\": the database cannot be reached"},
      {{"--store", Cluster().Uri("alice", database_), "--init-store"}, "may not create the store's tables"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    test_support::ChildProcess child;
    ASSERT_TRUE(child.Start(COGNIFLUX_SERVER_PATH, c.args));
    const test_support::ChildProcess::Status status = child.Wait(std::chrono::seconds(60));
    EXPECT_TRUE(status.exited && status.exit_code == 1) << status.Describe();
    EXPECT_NE(child.Stderr().find(c.says), std::string::npos) << child.Stderr();
    // Errors go to the error output alone, so a script reading the standard output gets nothing
    // from a failed command.
    EXPECT_EQ(child.Stdout(), "");
  }
  // to_regclass gives NULL for a table that does not exist, so "t" shows that the refused
  // --init-store of alice left no table behind.
  EXPECT_EQ(Cluster().Value("SELECT to_regclass('cogniflux.networks') IS NULL", database_), "t");
}

TEST_F(PostgresStoreTest, EachRoleSeesAndChangesOnlyItsOwnNetworks) {
  ASSERT_EQ(store_test::Make_Schema(database_), "");
  std::unique_ptr<PostgresNetworkStore> alice = Store("alice");
  std::unique_ptr<PostgresNetworkStore> bob = Store("bob");
  Add(*alice, "alice 1");
  Add(*alice, "alice 2");
  Add(*bob, "bob 1");
  // The same signature names two histories.
  EXPECT_EQ(Texts(*alice), (std::vector<std::string>{"alice 2", "alice 1"}));
  EXPECT_EQ(Texts(*bob), (std::vector<std::string>{"bob 1"}));
  StoredNetwork found;
  std::string text;
  NetworkLineage lineage;
  // Generation -1 exists for alice but not for bob, who has stored one network. The answer is the
  // same as for a network that does not exist, so it does not reveal that another role has one.
  EXPECT_TRUE(bob->Find(kSignature, -1, &found).Is_Not_Found());
  EXPECT_TRUE(bob->Export(kSignature, -1, &text, &lineage).Is_Not_Found());
  EXPECT_TRUE(bob->Remove(kSignature, -1).Is_Not_Found());
  // Bob's aging never reaches Alice's networks.
  for (int i = 2; i <= 6; ++i) Add(*bob, "bob " + std::to_string(i));
  EXPECT_EQ(Texts(*alice), (std::vector<std::string>{"alice 2", "alice 1"}));
  // Bob has stored six networks by now and five are kept, so aging did take place in his history
  // while alice's stayed whole.
  EXPECT_EQ(Texts(*bob).size(), 5u);

  // Nor does Bob's own SQL on the table.
  std::unique_ptr<PostgresConnection> sql;
  // A plain connection goes round the store's own queries, which leaves the rules in the database
  // as the one thing that separates the roles.
  ASSERT_TRUE(PostgresConnection::Connect(Cluster().Uri("bob", database_), &sql).Ok());
  PostgresResult setting;
  ASSERT_TRUE(sql->Run("SHOW idle_in_transaction_session_timeout", {}, &setting).Ok());
  EXPECT_EQ(setting.Text(0, 0), "30s") << "an abandoned transaction does not keep its lock";
  struct Case {
    const char* statement;
    bool refused;
    const char* rows;  // what "SELECT count(*)" gives afterwards as Bob
  };
  // The order matters, since all statements run on one connection and the DELETE empties bob's
  // rows. The first UPDATE succeeds but matches nothing, as alice's rows are invisible to bob. The
  // second would hand his own rows to alice, and the INSERT would create one in her name, so both
  // are refused.
  const Case cases[] = {
      {"SELECT 1", false, "5"},
      {"UPDATE cogniflux.networks SET owner = 'bob' WHERE owner = 'alice'", false, "5"},
      {"UPDATE cogniflux.networks SET owner = 'alice'", true, "5"},
      {"INSERT INTO cogniflux.networks (owner, signature, generation, file, created, network)"
       " VALUES ('alice', 'x', 0, 'f', 1, 'n')",
       true, "5"},
      {"ALTER TABLE cogniflux.networks DISABLE ROW LEVEL SECURITY", true, "5"},
      {"DELETE FROM cogniflux.networks", false, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(!sql->Run(c.statement, {}).Ok(), c.refused);
    PostgresResult rows;
    // This must succeed after a refused statement too, so a refusal leaves the connection usable.
    // The count covers the rows bob can see: his 5, without alice's 2.
    ASSERT_TRUE(sql->Run("SELECT count(*) FROM cogniflux.networks", {}, &rows).Ok());
    EXPECT_EQ(rows.Text(0, 0), c.rows);
  }
  EXPECT_EQ(Texts(*alice), (std::vector<std::string>{"alice 2", "alice 1"}));
  // Counted outside bob's connection: his DELETE without a condition removed his five rows and
  // left alice's two.
  EXPECT_EQ(Cluster().Value("SELECT count(*) FROM cogniflux.networks", database_), "2");
}

// Two servers on one database: their updates of one signature are serialised by the database, and a find
// on one gives what the other stored, under an id that changes with the stored network.
TEST_F(PostgresStoreTest, TwoServersOnOneDatabaseShareOneHistory) {
  ASSERT_EQ(store_test::Make_Schema(database_), "");
  // Both stores have the same role, so they work on the same rows; with different roles they would
  // have two histories, as in the test above.
  std::unique_ptr<PostgresNetworkStore> one = Store("alice");
  std::unique_ptr<PostgresNetworkStore> two = Store("alice");
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // Even numbers go to one server and odd ones to the other, eight each, so updates of one
    // signature meet both within a server and between servers.
    PostgresNetworkStore* store = i % 2 == 0 ? one.get() : two.get();
    threads.emplace_back([store, i] { Add(*store, "net " + std::to_string(i)); });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> seen_by_one = Texts(*one);
  EXPECT_EQ(seen_by_one.size(), 5u);
  // Which five of the sixteen survive depends on timing, so the test checks that they are five
  // different texts and not which ones. A lost or doubled update would show here.
  EXPECT_EQ(std::set<std::string>(seen_by_one.begin(), seen_by_one.end()).size(), 5u);
  EXPECT_EQ(Texts(*two), seen_by_one);
  EXPECT_EQ(Cluster().Value("SELECT count(DISTINCT generation) FROM cogniflux.networks", database_), "5");

  // A find on one never misses generation 0 while the other ages the signature.
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  // Reads through the second server while the first one adds. An add moves the old generation 0 to
  // -1 before or while the new one takes its place, and a reader must not see the moment between
  // the two.
  std::thread reader([&] {
    while (!done.load()) {
      StoredNetwork found;
      if (!two->Find(kSignature, 0, &found).Ok()) misses.fetch_add(1);
    }
  });
  for (int i = 0; i < 10; ++i) Add(*one, "aging " + std::to_string(i));
  done.store(true);
  reader.join();
  EXPECT_EQ(misses.load(), 0);

  // The id belongs to the stored network and not to its generation. `first` is read at generation
  // 0, is found again at -1 after the next add, and is back at 0 once the newer network has been
  // removed.
  StoredNetworkId first;
  StoredNetworkId second;
  StoredNetworkId aged;
  Add(*one, "x");
  EXPECT_EQ(Text(*two, 0, &first), "x");
  Add(*one, "x");  // the same text again is another network
  EXPECT_EQ(Text(*two, 0, &second), "x");
  EXPECT_NE(second, first);
  EXPECT_EQ(Text(*two, -1, &aged), "x");
  EXPECT_EQ(aged, first);
  // Removing generation 0 moves the older ones up, so the network at -1 becomes generation 0 under
  // its old id. The text is the same for both networks, which leaves the id as the way to tell
  // them apart.
  ASSERT_TRUE(one->Remove(kSignature, 0).Ok());
  EXPECT_EQ(Text(*two, 0, &aged), "x");
  EXPECT_EQ(aged, first);
}

// Many requests at once share the server's few connections, waiting for one when all are in use.
TEST_F(PostgresStoreTest, AServerOpensAtMostItsConnections) {
  ASSERT_EQ(store_test::Make_Schema(database_), "");
  PostgresNetworkStore store(Cluster().Uri("alice", database_), root_.File("cache"), /*max_connections=*/2);
  ASSERT_TRUE(store.Prepare(nullptr).Ok());
  const std::string count =
      "SELECT count(*) FROM pg_stat_activity WHERE usename = 'alice' AND datname = '" + database_ + "'";
  std::atomic<int> most{0};
  std::atomic<bool> done{false};
  // This thread alone writes `most`, so reading it and then storing the maximum loses no update.
  // The "0" in front turns an empty answer into 0, where stoi would throw, and leaves a number as
  // it is: "02" reads as 2.
  std::thread watcher([&] {
    while (!done.load()) most = std::max(most.load(), std::stoi("0" + Cluster().Value(count, database_)));
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&store, i] {
      Add(store, "net " + std::to_string(i));
      // Another thread may have stored a newer network in the meantime, so the text can be that of
      // any of them; it just must not be empty.
      EXPECT_FALSE(Text(store, 0).empty());
    });
  }
  for (std::thread& thread : threads) thread.join();
  done.store(true);
  watcher.join();
  EXPECT_EQ(Texts(store).size(), 5u);
  // At least one connection must have been seen, or the upper limit below would also hold for a
  // watcher that had counted nothing.
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), 2);
}

TEST_F(PostgresStoreTest, ALostDatabaseFailsRequestsClearlyAndTheNextOneConnectsAgain) {
  ASSERT_EQ(store_test::Make_Schema(database_), "");
  std::unique_ptr<PostgresNetworkStore> store = Store("alice");
  Add(*store, "before");
  ASSERT_EQ(Text(*store, 0), "before");  // a connection is kept for the next request

  ASSERT_TRUE(Cluster().Stop());
  std::string name;
  const Status added = store->Add(kSignature, kStamp, "while down", &name);
  EXPECT_TRUE(added.Is_Not_Stored()) << added.To_String();
  StoredNetwork found;
  std::vector<StoredNetworkInfo> listed;
  // Four different requests are made while the database is down, so each has to notice the outage
  // by itself and return a status that names the database.
  const Status statuses[] = {added, store->Find(kSignature, 0, &found), store->List(kSignature, &listed),
                             store->Remove(kSignature, 0)};
  for (const Status& status : statuses) {
    EXPECT_FALSE(status.Ok());
    EXPECT_NE(status.Text().find("database"), std::string::npos) << status.Text();
  }
  // A server starting meanwhile is told at once.
  const Status prepared = Store("alice", false)->Prepare(nullptr);
  // An unreachable database is an IO error, whereas a database that answers but may not be used
  // gives Is_Not_Stored, as in the schema test.
  EXPECT_TRUE(prepared.Is_IO_Error()) << prepared.To_String();
  EXPECT_NE(prepared.Text().find("the database cannot be reached"), std::string::npos) << prepared.Text();

  ASSERT_TRUE(Cluster().Start());
  Add(*store, "after");
  // The same store object works again without a new Prepare, and the failed "while down" has left
  // no trace in the history.
  EXPECT_EQ(Texts(*store), (std::vector<std::string>{"after", "before"}));

  // Outages one after another never use up the connections a server may open (a request would then wait
  // for ever): each broken connection is closed and counted out.
  PostgresNetworkStore few(Cluster().Uri("alice", database_), root_.File("cache-few"), /*max_connections=*/1);
  ASSERT_TRUE(few.Prepare(nullptr).Ok());
  for (int outage = 0; outage < 3; ++outage) {
    SCOPED_TRACE(outage);
    // This find leaves an open connection behind, so the Stop that follows breaks one the store is
    // holding.
    ASSERT_FALSE(Text(few, 0).empty());
    ASSERT_TRUE(Cluster().Stop());
    // With room for one connection, a broken one that still counted as open would make the next
    // request wait without end. The find meets the broken connection, the add then has to try a
    // new one, and three outages repeat this.
    EXPECT_TRUE(few.Find(kSignature, 0, &found).Is_IO_Error());
    EXPECT_FALSE(few.Add(kSignature, kStamp, "lost", &name).Ok());
    ASSERT_TRUE(Cluster().Start());
  }
  EXPECT_EQ(Texts(few), (std::vector<std::string>{"after", "before"}));
}

// The program's own --import-local, on a local store made by the file store.
TEST_F(PostgresStoreTest, ImportLocalCopiesALocalStoreAndIsSafeToRunAgain) {
  ASSERT_EQ(store_test::Make_Schema(database_), "");
  FileNetworkStore local;
  ASSERT_TRUE(local.Prepare(nullptr).Ok());
  NetworkLineage lineage;
  lineage.layers = std::vector<int32>{2, 3, 1};
  lineage.passes = 77;
  lineage.annotations = std::vector<std::string>{"k=v"};
  std::string name;
  // Six networks are added and five are kept, so "local 0" is gone before the import. Together
  // with the one of the other signature this makes the 6 networks the import reports.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(local.Add(kSignature, kStamp + uint32(i), "local " + std::to_string(i),
                          i == 4 ? lineage : NetworkLineage(), &name)
                    .Ok());
  }
  ASSERT_TRUE(local.Add("application/x-other", kStamp, "other", &name).Ok());

  const std::string uri = Cluster().Uri("alice", database_);
  // Runs the real program and returns both of its outputs joined, so one search covers the success
  // message and the error.
  auto import = [&](const std::string& directory, int expected_exit) {
    test_support::ChildProcess child;
    EXPECT_TRUE(child.Start(COGNIFLUX_SERVER_PATH, {"--store", uri, "--import-local", directory}));
    const test_support::ChildProcess::Status status = child.Wait(std::chrono::seconds(60));
    EXPECT_TRUE(status.exited && status.exit_code == expected_exit) << status.Describe() << child.Stderr();
    return child.Stdout() + child.Stderr();
  };
  EXPECT_NE(import(root_.path(), 0).find("imported 6 networks"), std::string::npos);
  std::unique_ptr<PostgresNetworkStore> shared = Store("alice");
  std::vector<StoredNetworkInfo> local_list;
  std::vector<StoredNetworkInfo> shared_list;
  // Listed once and used for both comparisons, as nothing is added to the local store after this
  // point.
  ASSERT_TRUE(local.List(kSignature, &local_list).Ok());
  // An ASSERT that fails in here leaves the lambda alone, and the test goes on after the call.
  auto same_as_local = [&] {
    ASSERT_TRUE(shared->List(kSignature, &shared_list).Ok());
    ASSERT_EQ(shared_list.size(), local_list.size());
    for (size_t k = 0; k < local_list.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(shared_list[k].generation, local_list[k].generation);
      EXPECT_EQ(shared_list[k].file, local_list[k].file);
      EXPECT_EQ(shared_list[k].created, local_list[k].created);
      EXPECT_EQ(shared_list[k].size_bytes, local_list[k].size_bytes);
      EXPECT_EQ(shared_list[k].lineage, local_list[k].lineage);
    }
  };
  same_as_local();
  EXPECT_EQ(Texts(*shared), (std::vector<std::string>{"local 5", "local 4", "local 3", "local 2", "local 1"}));
  // Index 1 is generation -1, "local 4", the one network that was stored with a lineage.
  EXPECT_EQ(shared_list[1].lineage, lineage);

  // Again: nothing new.
  EXPECT_NE(import(root_.path(), 0).find("imported 6 networks into the shared store in database \"" + database_ +
                                         "\""),
            std::string::npos);
  same_as_local();
  EXPECT_EQ(Cluster().Value("SELECT count(*) FROM cogniflux.networks", database_), "6");
  // A network learnt on the shared store since stays the newest through another import.
  Add(*shared, "shared newest");
  // The add above pushed "local 1" out of the shared history, though the local store still has it.
  // The import must not count it as new or bring it back, and must not put "local 5" in front of
  // the newer network.
  EXPECT_NE(import(root_.path(), 0).find("0 of them new"), std::string::npos);
  EXPECT_EQ(Texts(*shared), (std::vector<std::string>{"shared newest", "local 5", "local 4", "local 3", "local 2"}));

  // A directory without a local store is named, and nothing is made there.
  const std::string missing = root_.File("no-such-store");
  EXPECT_NE(import(missing, 1).find("there is no local store in " + missing), std::string::npos);
  EXPECT_EQ(access(missing.c_str(), F_OK), -1);
}

// --import-local copies a signature's names, pins and count with its networks: a store that keeps seven, two of
// them beyond its count because they are named and pinned, arrives whole, and ages as it did.
TEST_F(PostgresStoreTest, ImportLocalKeepsTheNamesPinsAndCountOfEachSignature) {
  ASSERT_EQ(store_test::Make_Schema(database_), "");
  FileNetworkStore local;
  ASSERT_TRUE(local.Prepare(nullptr).Ok());
  ASSERT_TRUE(local.Set_Networks_Kept(kSignature, 6, nullptr).Ok());
  std::string name;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(local.Add(kSignature, kStamp + uint32(i), "local " + std::to_string(i), &name).Ok());
  std::string moved_from;
  ASSERT_TRUE(local.Set_Name(kSignature, "champion", NetworkReference::By_Generation(-5), &moved_from).Ok());  // local 0
  ASSERT_TRUE(local.Set_Pinned(kSignature, NetworkReference::By_Generation(-4), true).Ok());               // local 1
  ASSERT_TRUE(local.Set_Networks_Kept(kSignature, 4, nullptr).Ok());  // local 2 and 3 age out
  std::vector<StoredNetworkInfo> local_list;
  ASSERT_TRUE(local.List(kSignature, &local_list).Ok());
  ASSERT_EQ(local_list.size(), 4u);

  test_support::ChildProcess child;
  ASSERT_TRUE(child.Start(COGNIFLUX_SERVER_PATH, {"--store", Cluster().Uri("alice", database_), "--import-local",
                                                  root_.path()}));
  const test_support::ChildProcess::Status status = child.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.exited && status.exit_code == 0) << status.Describe() << child.Stderr();
  std::unique_ptr<PostgresNetworkStore> shared = Store("alice");
  EXPECT_EQ(Texts(*shared), (std::vector<std::string>{"local 5", "local 4", "local 1", "local 0"}));
  SignatureRecord record;
  ASSERT_TRUE(shared->Record(kSignature, &record).Ok());
  EXPECT_EQ(record.networks_kept, 4);
  std::vector<StoredNetworkInfo> shared_list;
  ASSERT_TRUE(shared->List(kSignature, &shared_list).Ok());
  ASSERT_EQ(shared_list.size(), 4u);
  EXPECT_EQ(shared_list[3].names, std::vector<std::string>{"champion"});
  EXPECT_TRUE(shared_list[2].pinned);
  EXPECT_EQ(Network_Id_Of(shared_list[3]), Network_Id_Of(local_list[3]));
  // It ages on the shared store as it did: the named and the pinned network stay, the oldest other goes.
  Add(*shared, "shared newest");
  EXPECT_EQ(Texts(*shared), (std::vector<std::string>{"shared newest", "local 5", "local 1", "local 0"}));
}

// A connection of the role, for the SQL of a test.
std::unique_ptr<PostgresConnection> Connect_As(const std::string& uri, const PostgresTimeouts& timeouts = {}) {
  std::unique_ptr<PostgresConnection> connection;
  const Status connected = PostgresConnection::Connect(uri, &connection, timeouts);
  EXPECT_TRUE(connected.Ok()) << connected.To_String();
  return connection;
}

// Whatever Bob can compute or reach, he cannot hold Alice's updates: the lock of a signature is Alice's own
// row, which Bob cannot see, and Bob's advisory locks (the key that used to serialise the updates, the
// schema's key) and his own row of the same signature lock nothing of hers. A store whose lock timeout is 1 s
// would fail any statement that waited on them.
TEST_F(PostgresStoreTest, AnotherRolesLocksNeverHoldAnUpdate) {
  ASSERT_EQ(store_test::Make_Schema(database_), "");
  PostgresStoreBounds bounds;
  bounds.timeouts.lock_ms = 1000;
  PostgresNetworkStore alice(Cluster().Uri("alice", database_), root_.File("cache-alice"), bounds);
  ASSERT_TRUE(alice.Prepare(nullptr).Ok());
  Add(alice, "first");
  std::unique_ptr<NetworkStore> bob_store = Store("bob");
  Add(*bob_store, "bob's");

  std::unique_ptr<PostgresConnection> bob = Connect_As(Cluster().Uri("bob", database_));
  ASSERT_NE(bob, nullptr);
  const std::string signature_hex = "encode(convert_to('" + std::string(kSignature) + "', 'UTF8'), 'hex')";
  const std::string held[] = {
      "SELECT pg_advisory_lock(hashtextextended('alice/' || " + signature_hex + ", 0))",
      "SELECT pg_advisory_lock(hashtextextended('bob/' || " + signature_hex + ", 0))",
      "SELECT pg_advisory_lock(" + std::to_string(0x43464c5853434845) + ")",  // the schema's
      "BEGIN",
      "SELECT * FROM cogniflux.signature_locks FOR UPDATE",
      "UPDATE cogniflux.signature_locks SET signature = signature",
      "SELECT * FROM cogniflux.networks FOR UPDATE",
  };
  for (const std::string& statement : held) {
    SCOPED_TRACE(statement);
    const Status run = bob->Run(statement.c_str(), {});
    EXPECT_TRUE(run.Ok()) << run.To_String();
  }
  PostgresResult seen;
  ASSERT_TRUE(bob->Run("SELECT count(*) FROM cogniflux.signature_locks", {}, &seen).Ok());
  EXPECT_EQ(seen.Text(0, 0), "1") << "Bob sees his own lock row only";
  EXPECT_EQ(Cluster().Value("SELECT count(*) FROM cogniflux.signature_locks", database_), "2");
  // The strongest table locks Bob may take of the lock table do not conflict with an update's.
  EXPECT_TRUE(bob->Run("LOCK TABLE cogniflux.signature_locks IN ROW EXCLUSIVE MODE", {}).Ok());
  EXPECT_TRUE(bob->Run("SAVEPOINT stronger", {}).Ok());
  const Status stronger = bob->Run("LOCK TABLE cogniflux.signature_locks IN SHARE MODE", {});
  EXPECT_FALSE(stronger.Ok());
  EXPECT_NE(stronger.Text().find("permission denied"), std::string::npos) << stronger.Text();
  EXPECT_TRUE(bob->Run("ROLLBACK TO SAVEPOINT stronger", {}).Ok());

  // Meanwhile every request of Alice's goes through, a new signature's first update too, and a server
  // of hers starts.
  const auto start = std::chrono::steady_clock::now();
  Add(alice, "second");
  std::string name;
  EXPECT_TRUE(alice.Import(kSignature, kStamp, "imported", NetworkLineage(), &name).Ok());
  EXPECT_TRUE(alice.Remove(kSignature, 0).Ok());
  Add(alice, "other", "application/x-other");
  EXPECT_EQ(Texts(alice), (std::vector<std::string>{"second", "first"}));
  PostgresNetworkStore restarted(Cluster().Uri("alice", database_), root_.File("cache-again"), bounds);
  const Status prepared = restarted.Prepare(nullptr);
  EXPECT_TRUE(prepared.Ok()) << prepared.To_String();
  std::printf("lock figures: beside Bob's locks, 2 adds, an import, a removal, a list, 2 finds and a start-up in "
              "%.3f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_TRUE(bob->Run("ROLLBACK", {}).Ok());
}

// What another role can still do, lock the networks table itself (it may delete rows of its own, and so
// take any table lock), holds an update no longer than the lock timeout, and then it fails saying so. The
// learns and thinks wait a bounded time for a connection; list, export, import and remove have one of
// their own, and answer meanwhile.
TEST_F(PostgresStoreTest, ATableLockHoldsAnUpdateForTheLockTimeoutAndNeverTheListsConnection) {
  ASSERT_EQ(store_test::Make_Schema(database_), "");
  PostgresStoreBounds bounds;
  bounds.max_connections = 1;
  bounds.timeouts.lock_ms = 3000;
  bounds.wait_ms = 300;
  PostgresNetworkStore store(Cluster().Uri("alice", database_), root_.File("cache"), bounds);
  ASSERT_TRUE(store.Prepare(nullptr).Ok());
  Add(store, "kept");

  std::unique_ptr<PostgresConnection> bob = Connect_As(Cluster().Uri("bob", database_));
  ASSERT_NE(bob, nullptr);
  ASSERT_TRUE(bob->Run("BEGIN", {}).Ok());
  ASSERT_TRUE(bob->Run("LOCK TABLE cogniflux.networks IN EXCLUSIVE MODE", {}).Ok());

  using Clock = std::chrono::steady_clock;
  const auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  Status added;
  double add_seconds = 0;
  std::thread learn([&] {
    std::string name;
    const auto start = Clock::now();
    added = store.Add(kSignature, kStamp, "held", &name);
    add_seconds = seconds_since(start);
  });
  // Until the update waits on Bob's lock, holding the one connection of the learns and thinks.
  const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE usename = 'alice' AND datname = '" +
                              database_ + "' AND wait_event_type = 'Lock'";
  for (int tries = 0; tries < 200 && Cluster().Value(waiting, database_) != "1"; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(Cluster().Value(waiting, database_), "1");
  StoredNetwork found;
  auto start = Clock::now();
  const Status think = store.Find(kSignature, 0, &found);
  const double find_seconds = seconds_since(start);
  EXPECT_TRUE(think.Is_Busy()) << think.To_String();
  EXPECT_EQ(think.Text(), "the one connection of the learns and thinks to the shared store stayed in use for 0.3 s");
  std::vector<StoredNetworkInfo> listed;
  start = Clock::now();
  EXPECT_TRUE(store.List(kSignature, &listed).Ok());
  const double list_seconds = seconds_since(start);
  EXPECT_EQ(listed.size(), 1u);
  std::string text;
  NetworkLineage lineage;
  EXPECT_TRUE(store.Export(kSignature, 0, &text, &lineage).Ok());
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(Cluster().Value(waiting, database_), "1") << "the update was still waiting";
  learn.join();
  EXPECT_TRUE(added.Is_Not_Stored()) << added.To_String();
  EXPECT_NE(added.Text().find("lock timeout"), std::string::npos) << added.Text();
  EXPECT_NE(added.Text().find("another session held a lock the statement needed for 3 s, the store's lock timeout"),
            std::string::npos)
      << added.Text();
  std::printf("lock figures: under Bob's table lock the add failed after %.3f s (lock timeout 3 s), a find was refused "
              "busy after %.3f s (wait 0.3 s), a list answered in %.3f s\n",
              add_seconds, find_seconds, list_seconds);

  ASSERT_TRUE(bob->Run("COMMIT", {}).Ok());
  Add(store, "after");
  EXPECT_EQ(Texts(store), (std::vector<std::string>{"after", "kept"}));
}

// Every connection sets the store's timeouts itself, so that a connection string's own options cannot lift
// them; a statement that runs too long is stopped and says why.
TEST_F(PostgresStoreTest, EveryConnectionBoundsItsLockWaitsAndStatements) {
  const std::string lifting =
      Cluster().Uri("alice", database_) + "&options=-c%20lock_timeout%3D0%20-c%20statement_timeout%3D0";
  struct Case {
    PostgresTimeouts timeouts;
    const char* lock;
    const char* statement;
  };
  const Case cases[] = {{PostgresTimeouts(), "10s", "1min"}, {PostgresTimeouts{1500, 400}, "1500ms", "400ms"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock);
    std::unique_ptr<PostgresConnection> connection = Connect_As(lifting, c.timeouts);
    ASSERT_NE(connection, nullptr);
    PostgresResult shown;
    ASSERT_TRUE(
        connection->Run("SELECT current_setting('lock_timeout'), current_setting('statement_timeout')", {}, &shown)
            .Ok());
    EXPECT_EQ(shown.Text(0, 0), c.lock);
    EXPECT_EQ(shown.Text(0, 1), c.statement);
  }
  std::unique_ptr<PostgresConnection> quick = Connect_As(lifting, PostgresTimeouts{1500, 400});
  ASSERT_NE(quick, nullptr);
  const Status slept = quick->Run("SELECT pg_sleep(30)", {});
  EXPECT_TRUE(slept.Is_Not_Stored()) << slept.To_String();
  EXPECT_NE(slept.Text().find("statement timeout"), std::string::npos) << slept.Text();
  EXPECT_NE(slept.Text().find("stopped after 0.4 s, the store's statement timeout"), std::string::npos) << slept.Text();
  EXPECT_TRUE(quick->Run("SELECT 1", {}).Ok()) << "the connection serves on";
}

// A password, in any place a connection string may hold one, and the string itself never reach an error's
// text: neither libpq's reason for a string it cannot read (which quotes the token) nor any later one.
TEST_F(PostgresStoreTest, NoReasonQuotesThePasswordOrTheConnectionString) {
  ASSERT_EQ(store_test::Make_Schema(database_), "");
  const std::string password = "hunter2-secret";
  const std::string socket = Cluster().Directory();
  const std::string unreadable[] = {
      "postgresql://alice:" + password + "%zz@/" + database_ + "?host=" + socket,
      "postgresql://alice@/" + database_ + "?host=" + socket + "&password=" + password + "%zz",
  };
  for (const std::string& uri : unreadable) {
    SCOPED_TRACE(uri);
    std::string error;
    std::unique_ptr<NetworkStore> store = Make_Network_Store(uri, &error);
    ASSERT_NE(store, nullptr) << error;
    const Status prepared = store->Prepare(nullptr);
    EXPECT_NE(prepared.Text().find("the connection string cannot be read: invalid percent-encoded token"),
              std::string::npos)
        << prepared.Text();
    EXPECT_EQ(prepared.Text().find("hunter2"), std::string::npos) << prepared.Text();
    std::unique_ptr<PostgresConnection> connection;
    const Status connected = PostgresConnection::Connect(uri, &connection);
    EXPECT_FALSE(connected.Ok());
    EXPECT_EQ(connected.Text().find("hunter2"), std::string::npos) << connected.Text();
  }

  // The test cluster trusts its socket and asks for no password: these strings connect.
  const std::string readable[] = {
      "postgresql://alice:" + password + "@/" + database_ + "?host=" + socket,
      "host=" + socket + " dbname=" + database_ + " user=alice password='" + password + "'",
  };
  for (const std::string& uri : readable) {
    SCOPED_TRACE(uri);
    PostgresNetworkStore store(uri, root_.File("cache-" + std::to_string(++stores_)));
    ASSERT_TRUE(store.Prepare(nullptr).Ok());
    Add(store, "stored");
    EXPECT_EQ(store.Where().find("hunter2"), std::string::npos) << store.Where();
    ASSERT_TRUE(Cluster().Stop());
    std::string name;
    StoredNetwork found;
    std::vector<StoredNetworkInfo> listed;
    const Status failures[] = {store.Add(kSignature, kStamp, "lost", &name), store.Find(kSignature, 0, &found),
                               store.List(kSignature, &listed), store.Remove(kSignature, 0),
                               PostgresNetworkStore(uri, root_.File("cache-down")).Prepare(nullptr)};
    ASSERT_TRUE(Cluster().Start());
    for (const Status& failure : failures) {
      EXPECT_FALSE(failure.Ok());
      EXPECT_EQ(failure.Text().find("hunter2"), std::string::npos) << failure.Text();
      EXPECT_EQ(failure.Text().find(uri), std::string::npos) << failure.Text();
    }
  }
}

// A database of the schema's first version, with the networks of two roles, is upgraded by --init-store in
// place: every row comes through unchanged, and the upgraded store serves and ages them as before.
TEST_F(PostgresStoreTest, AnUpgradeFromTheFirstVersionKeepsEveryNetwork) {
  {
    std::unique_ptr<PostgresConnection> admin = Connect_As(Cluster().Uri("postgres", database_));
    ASSERT_NE(admin, nullptr);
    StoreSchemaState state;
    ASSERT_TRUE(Ensure_Store_Schema(*admin, &state, 1).Ok());
    ASSERT_TRUE(state.created);
  }
  // The rows as a server of the first version stored them, one statement a network.
  const std::pair<const char*, int> stored[] = {{"alice", 5}, {"bob", 2}};
  for (const auto& [role, count] : stored) {
    std::unique_ptr<PostgresConnection> sql = Connect_As(Cluster().Uri(role, database_));
    ASSERT_NE(sql, nullptr);
    for (int k = 0; k < count; ++k) {
      const std::string text = std::string(role) + " " + std::to_string(k);
      const std::string file = std::to_string(kStamp - k);
      const PostgresValue lineage =
          k == 1 ? PostgresValue::Of("{\"passes\":77,\"layers\":[2,3,1]}") : PostgresValue::Null();
      const Status inserted = sql->Run(
          "INSERT INTO cogniflux.networks (signature, generation, file, created, network, lineage)"
          " VALUES ($1, $2, $3, $4, $5, $6)",
          {PostgresValue::Bytes(kSignature), PostgresValue::Of(int64(-k)), PostgresValue::Of(file),
           PostgresValue::Of(int64(1000 - k)), PostgresValue::Bytes(text), lineage});
      ASSERT_TRUE(inserted.Ok()) << inserted.To_String();
    }
  }
  const std::string every_row =
      "SELECT string_agg(concat_ws('|', id, owner, encode(signature, 'hex'), generation, file, created,"
      " encode(network, 'hex'), lineage), ',' ORDER BY id) FROM cogniflux.networks";
  const std::string rows_before = Cluster().Value(every_row, database_);
  const std::string store_id = Cluster().Value("SELECT store_id FROM cogniflux.store_schema", database_);
  ASSERT_FALSE(rows_before.empty());

  // A plain role's server may not upgrade it, and says who can.
  std::unique_ptr<PostgresNetworkStore> early = Store("alice", false);
  const Status refused = early->Prepare(nullptr);
  EXPECT_TRUE(refused.Is_Not_Stored()) << refused.To_String();
  EXPECT_NE(refused.Text().find("this role may not upgrade the store's schema from version 1 to " +
                                std::to_string(kStoreSchemaVersion) + " (an administrator can, with --init-store)"),
            std::string::npos)
      << refused.Text();

  auto init_store = [&] {
    test_support::ChildProcess child;
    EXPECT_TRUE(child.Start(COGNIFLUX_SERVER_PATH, {"--store", Cluster().Uri("postgres", database_), "--init-store"}));
    const test_support::ChildProcess::Status status = child.Wait(std::chrono::seconds(60));
    EXPECT_TRUE(status.exited && status.exit_code == 0) << status.Describe() << child.Stderr();
    return child.Stdout();
  };
  EXPECT_NE(init_store().find("upgraded the store's schema from version 1 to " + std::to_string(kStoreSchemaVersion) +
                              " in database \"" + database_ + "\""),
            std::string::npos);
  EXPECT_EQ(Cluster().Value(every_row, database_), rows_before);
  EXPECT_EQ(Cluster().Value("SELECT store_id FROM cogniflux.store_schema", database_), store_id);
  EXPECT_NE(init_store().find("is version " + std::to_string(kStoreSchemaVersion) + " already"), std::string::npos);
  // Every network stored before ids got one of its own, whichever role owns it.
  EXPECT_EQ(Cluster().Value("SELECT count(DISTINCT network_id) FROM cogniflux.networks", database_), "7");

  std::unique_ptr<PostgresNetworkStore> alice = Store("alice");
  EXPECT_TRUE(alice->Schema().version_found == kStoreSchemaVersion && !alice->Schema().upgraded);
  EXPECT_EQ(Texts(*alice), (std::vector<std::string>{"alice 0", "alice 1", "alice 2", "alice 3", "alice 4"}));
  std::vector<StoredNetworkInfo> listed;
  ASSERT_TRUE(alice->List(kSignature, &listed).Ok());
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[1].file, std::to_string(kStamp - 1));
  EXPECT_EQ(listed[1].created, 999);
  EXPECT_EQ(listed[1].lineage.passes, 77);
  ASSERT_TRUE(listed[1].lineage.network_id);
  EXPECT_EQ(*listed[1].lineage.network_id,
            Cluster().Value("SELECT network_id FROM cogniflux.networks WHERE file = '" + listed[1].file +
                                "' AND owner = 'alice'",
                            database_));
  Add(*alice, "alice new");
  EXPECT_EQ(Texts(*alice), (std::vector<std::string>{"alice new", "alice 0", "alice 1", "alice 2", "alice 3"}));
  std::unique_ptr<PostgresNetworkStore> bob = Store("bob");
  EXPECT_EQ(Texts(*bob), (std::vector<std::string>{"bob 0", "bob 1"}));
}


}  // namespace
