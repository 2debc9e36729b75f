// The behaviour every network store shares (server/store/network_store.h), as one suite over both stores: the
// files of a scratch boot volume, and a fresh database of a private PostgreSQL cluster.
#include "server/store/network_store.h"
#include "server/store/make_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/catalogue_check.h"
#include "platform/volume.h"
#include "server/base/status.h"
#include "server/store/settings_directory.h"
#include "tests/store/store_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/temp_dir.h"

namespace {

// Passed as the stamp by nearly every add here, so networks of one signature usually carry equal
// stamps. Their order and their distinct creation times therefore have to come from the store and
// not from the stamp.
constexpr uint32 kStamp = 1700000000;

// One implementation of the store under test: the local files, or a database of the test cluster.
struct StoreKind {
  // Becomes the last part of the instantiated test names, so it has to hold nothing but letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  // True makes SetUp create a database and fill uri_. A few tests also look at it to leave out
  // checks of the settings directory or the boot catalogue.
  bool shared;
};

// Runs each test once per StoreKind. SetUp gives every test a volume root of its own and, for the
// shared kind, a new database, so tests can reuse signatures such as "application/x-a" without
// seeing one another's networks.
class NetworkStoreContractTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  // The order matters: the volume root is set before any store exists, the schema is made before
  // the store connects, and the store is prepared last. A failed ASSERT here keeps GoogleTest from
  // running the test body, so bodies can rely on a prepared store_.
  void SetUp() override {
    ASSERT_EQ(set_boot_volume_root(root_.path().c_str()), B_OK);
    if (GetParam().shared) {
      const std::string database = test_support::Fresh_Database({"alice"});
      ASSERT_FALSE(database.empty());
      ASSERT_EQ(store_test::Make_Schema(database), "");
      // Filled for the shared kind alone. Make hands this string to Make_Network_Store for both
      // kinds, so its content is what selects the implementation.
      uri_ = test_support::Test_Cluster().Uri("alice", database);
    }
    store_ = Make();
    ASSERT_NE(store_, nullptr);
    // The null argument means that no StoreReconciliation is wanted. Tests that check what
    // preparing found pass one.
    const Status prepared = store_->Prepare(nullptr);
    ASSERT_TRUE(prepared.Ok()) << prepared.To_String();
  }

  // A new object of the store under test, not yet prepared.
  std::unique_ptr<NetworkStore> Make() {
    std::string error;
    std::unique_ptr<NetworkStore> store = Make_Network_Store(uri_, &error);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and null
    // is returned. SetUp and one restart test check for null themselves.
    EXPECT_NE(store, nullptr) << error;
    return store;
  }

  // Adds `text` as the newest network of `signature`; returns the name it got.
  std::string Add(const std::string& signature, const std::string& text) {
    std::string name;
    // Uses the overload without a lineage. A refused add fails the test but does not stop it, so a
    // test that expects a refusal calls store_->Add directly.
    const Status added = store_->Add(signature, kStamp, text, &name);
    EXPECT_TRUE(added.Ok()) << added.To_String();
    return name;
  }

  // Turns Not_Found into nullopt without failing. Any other error also gives nullopt but records a
  // failure, so a test that expects "no such network" cannot pass because of a broken connection
  // or an unreadable file.
  std::optional<StoredNetwork> Find(const std::string& signature, int32 generation) {
    StoredNetwork found;
    const Status status = store_->Find(signature, generation, &found);
    if (status.Is_Not_Found()) return std::nullopt;
    EXPECT_TRUE(status.Ok()) << status.To_String();
    if (!status.Ok()) return std::nullopt;
    return found;
  }

  // A signature without networks has to give an Ok status and an empty list here, not Not_Found,
  // because any status other than Ok fails the test.
  std::vector<StoredNetworkInfo> List(const std::string& signature) {
    std::vector<StoredNetworkInfo> networks;
    const Status listed = store_->List(signature, &networks);
    EXPECT_TRUE(listed.Ok()) << listed.To_String();
    return networks;
  }

  // The text of the network of `signature` with `generation` ("" when there is none).
  std::string Text(const std::string& signature, int32 generation) {
    const std::optional<StoredNetwork> found = Find(signature, generation);
    // Reads the file at the path that Find gave, so the database store too has to supply a
    // readable local file. Since "" stands for a missing network, the tests store texts that are
    // not empty.
    return found ? test_support::ReadWholeFile(found->path) : "";
  }

  // The id of the network of `signature` at `generation` ("" when there is none).
  std::string Id_At(const std::string& signature, int32 generation) {
    // Goes through List because Network_Id_Of takes a list entry, which also gives an id for a
    // network whose lineage holds none.
    for (const StoredNetworkInfo& info : List(signature)) {
      if (info.generation == generation) return Network_Id_Of(info);
    }
    return "";
  }

  // The texts of the networks of `signature`, newest first, after checking that their generations are
  // 0, -1, ... without a hole.
  std::vector<std::string> Texts(const std::string& signature) {
    std::vector<std::string> texts;
    // The list and the texts are read in separate calls, so an add in between would shift the
    // generations. Call this while nothing else writes; the tests with threads join them first.
    const std::vector<StoredNetworkInfo> networks = List(signature);
    for (size_t i = 0; i < networks.size(); ++i) {
      // Entry i has to be generation -i: three networks give 0, -1, -2. A hole or a wrong order
      // fails here, before the texts are compared.
      EXPECT_EQ(networks[i].generation, -int32(i)) << signature;
      texts.push_back(Text(signature, networks[i].generation));
    }
    return texts;
  }

  // Passes null for the id the name moved from. Tests that check that id call Set_Name themselves.
  void Name(const std::string& signature, const std::string& name, const NetworkReference& target) {
    const Status named = store_->Set_Name(signature, name, target, nullptr);
    EXPECT_TRUE(named.Ok()) << named.To_String();
  }

  // Declared before store_ and so destroyed after it, because members go in reverse order. The
  // directory object thus outlives the store that works in it.
  test_support::TempDir root_;
  std::string uri_;  // "" for the local store
  // Assigning Make() to it plays a server restart: the data stays under the same root or database
  // while the object and whatever it held in memory are replaced. The new object has to be
  // prepared before use.
  std::unique_ptr<NetworkStore> store_;
};

TEST_P(NetworkStoreContractTest, SixAddsKeepTheFiveNewestByGeneration) {
  for (int i = 0; i < 6; ++i) Add("application/x-a", "net " + std::to_string(i));
  // After adds 0 to 5, generation g holds number 5 + g: generation 0 has "net 5" and -4 has "net
  // 1". "net 0" is the one that aged out.
  for (int32 g = 0; g >= -4; --g) EXPECT_EQ(Text("application/x-a", g), "net " + std::to_string(5 + g)) << g;
  EXPECT_EQ(Find("application/x-a", -5), std::nullopt);
  // A positive generation is reported as not found, not as an invalid argument; the Find helper
  // would record a failure for any other error.
  EXPECT_EQ(Find("application/x-a", 1), std::nullopt);
}

TEST_P(NetworkStoreContractTest, SignaturesAreExactAndOtherClientsAreLeftAlone) {
  Add("application/x-b", "b");
  Add("application/x-a", "a1");
  Add("application/x-a", "a2");
  EXPECT_EQ(Text("application/x-b", 0), "b");
  EXPECT_EQ(Find("application/x-b", -1), std::nullopt);
  // Signatures compare with case, although the text looks like a media type, where case would not
  // matter.
  EXPECT_EQ(Find("application/X-A", 0), std::nullopt);
  EXPECT_EQ(Find("application/x-a", -2), std::nullopt);
  // Calls the store directly because the helper drops the status, and here the message itself must
  // not be empty.
  StoredNetwork found;
  const Status none = store_->Find("application/x-nobody", 0, &found);
  EXPECT_TRUE(none.Is_Not_Found()) << none.To_String();
  EXPECT_FALSE(none.Text().empty());
}

// A signature is the client's text and is kept byte for byte, whatever it holds.
TEST_P(NetworkStoreContractTest, EverySignatureIsKeptAsItWasGiven) {
  // The samples cover an SQL quote and statement end, a backslash with a percent sequence and
  // double quotes, bytes that are not valid UTF-8 with a control character, and valid UTF-8
  // outside ASCII. Each of these can be changed by careless quoting, file naming or text encoding.
  const std::string signatures[] = {
      "application/x-it's; DROP TABLE cogniflux.networks; --",
      "application/x-\\back%41slash\"quoted\"",
      std::string("application/x-\xff\xfe\x01 not text"),
      "application/x-\xc3\xbcnicode",
  };
  // All are added before any is read, so two signatures that the store mapped to the same place
  // would show up as a wrong text or a list size other than 1.
  for (const std::string& signature : signatures) Add(signature, "net of " + signature);
  for (const std::string& signature : signatures) {
    SCOPED_TRACE(signature);
    EXPECT_EQ(Text(signature, 0), "net of " + signature);
    EXPECT_EQ(List(signature).size(), 1u);
    std::string text;
    NetworkLineage lineage;
    EXPECT_TRUE(store_->Export(signature, 0, &text, &lineage).Ok());
    EXPECT_EQ(text, "net of " + signature);
  }
  // This is a prefix of the first signature, up to just past its quote. It must have no networks:
  // neither cutting at the quote nor matching by prefix is allowed.
  EXPECT_TRUE(List("application/x-it's").empty());
  // Sends the signature with the quote through the removal path too, then checks that a neighbour
  // still has its network.
  ASSERT_TRUE(store_->Remove(signatures[0], 0).Ok());
  EXPECT_EQ(Text(signatures[1], 0), "net of " + signatures[1]);
}

// The id keys a cache of loaded networks: the same stored network keeps it, and any other has another,
// even one with the same text.
TEST_P(NetworkStoreContractTest, TheIdIsStableAndTellsNetworksApart) {
  Add("application/x-a", "same");
  const std::optional<StoredNetwork> first = Find("application/x-a", 0);
  ASSERT_TRUE(first);
  // Two finds with no change in between have to give equal ids, otherwise a cache keyed by id
  // would never hit.
  EXPECT_EQ(Find("application/x-a", 0)->id, first->id);
  EXPECT_FALSE(first->name.empty());
  Add("application/x-a", "same");
  // The second add moved the first network to -1. Its id has to follow it there, and the new
  // network at generation 0 has to get another, although the two texts are equal.
  const std::optional<StoredNetwork> newer = Find("application/x-a", 0);
  const std::optional<StoredNetwork> older = Find("application/x-a", -1);
  ASSERT_TRUE(newer && older);
  EXPECT_NE(newer->id, first->id);
  EXPECT_EQ(older->id, first->id) << "aging is not a change of the stored network";
  EXPECT_NE(newer->name, older->name);
}

// A restart: a new store object, prepared again, serves every network as before, under the same ids.
TEST_P(NetworkStoreContractTest, APreparedAgainStoreServesEveryNetworkAsBefore) {
  for (int i = 0; i < 3; ++i) Add("application/x-a", "net " + std::to_string(i));
  Add("application/x-b", "b");
  std::vector<StoredNetworkId> ids;
  // Collected newest first, so the id of generation g sits at index -g; the loop after the restart
  // relies on this with ids[size_t(-g)].
  for (int32 g = 0; g >= -2; --g) ids.push_back(Find("application/x-a", g).value_or(StoredNetwork()).id);
  store_ = Make();
  ASSERT_NE(store_, nullptr);
  // Passed to Prepare so that the test can see that a restart over undisturbed data reports no
  // problems.
  StoreReconciliation done;
  const Status prepared = store_->Prepare(&done);
  ASSERT_TRUE(prepared.Ok()) << prepared.To_String();
  EXPECT_TRUE(done.problems.empty());
  for (int32 g = 0; g >= -2; --g) {
    EXPECT_EQ(Text("application/x-a", g), "net " + std::to_string(2 + g)) << g;
    EXPECT_EQ(Find("application/x-a", g).value_or(StoredNetwork()).id, ids[size_t(-g)]) << g;
  }
  EXPECT_EQ(Text("application/x-b", 0), "b");
}

TEST_P(NetworkStoreContractTest, ConcurrentAddsOfOneClientNeverShareAGeneration) {
  // The threads share store_ with no lock in the test, so the store itself has to put concurrent
  // adds for one signature in order.
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([this, i] { Add("application/x-a", "n" + std::to_string(i)); });
  }
  for (std::thread& t : threads) t.join();
  // A set drops duplicates, so five distinct entries mean that no add overwrote another and no
  // text is served at two generations.
  std::set<std::string> texts;
  for (int32 g = 0; g >= -4; --g) texts.insert(Text("application/x-a", g));
  EXPECT_EQ(texts.size(), 5u);
  // A missing generation would read as "" and count as one distinct text, so the size of 5 alone
  // would not reveal a single hole.
  EXPECT_EQ(texts.count(""), 0u);
  EXPECT_EQ(Find("application/x-a", -5), std::nullopt);
}

TEST_P(NetworkStoreContractTest, AFindDuringAnAddAlwaysFindsAGenerationZero) {
  // Added before the reader starts, so generation 0 exists from its first look and any miss must
  // come from an add in progress.
  Add("application/x-a", "first");
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!done.load()) {
      StoredNetwork found;
      // Counts every status other than Ok, errors as well as Not_Found. The count is checked once,
      // after the join.
      if (!store_->Find("application/x-a", 0, &found).Ok()) misses.fetch_add(1);
    }
  });
  // Ten adds on top of the first pass the five kept, so the reader also runs against aging out and
  // not just against moves to lower generations.
  for (int i = 0; i < 10; ++i) Add("application/x-a", "n" + std::to_string(i));
  // The flag is set before the join, which would otherwise never return. Joining before the test
  // ends also keeps the locals that the reader captured by reference alive while it uses them.
  done.store(true);
  reader.join();
  EXPECT_EQ(misses.load(), 0);
}

// A lineage with every field set, told apart by `n`.
NetworkLineage Full_Lineage(int32 n) {
  // Just random_seed, passes, final_error and the last curve point depend on n, so lineages with
  // different n differ in those and agree in the rest.
  NetworkLineage lineage;
  lineage.layers = std::vector<int32>{2, 4, 1};
  lineage.learning_rate = 0.5;
  lineage.momentum_term = 0.9;
  lineage.tolerance = 0.1;
  lineage.random_seed = -7 - n;  // a clock seed past 2038 reads negative as a 'LONG'
  lineage.tolerated_failures = 1;
  lineage.passes = 100 + n;
  lineage.unlearned = 1;
  lineage.patterns = 4;
  // The added 1e-17 shows first at about the fifteenth significant digit: n = 1 gives
  // 0.00100000000000001. A store that rounds doubles when it writes them fails the equality
  // checks.
  lineage.final_error = 0.001 * n + 1e-17;
  lineage.training_seconds = 0.25;
  // Has the shape of a SHA-256 digest, 64 hexadecimal digits after the prefix. It is not the
  // digest of any data here.
  lineage.data_digest = "sha256:" + std::string(64, 'a');
  lineage.origin = kOriginTrained;
  // Holds a comma inside a value and a key with an empty value, so a store that joins and splits
  // the entries carelessly gives back a different list.
  lineage.annotations = std::vector<std::string>{"columns=a,b", "bias_input=1", "empty="};
  // The last point repeats passes and final_error: for n = 3 it is pass 103 with 0.003 + 1e-17.
  // The value 0.1 / 3 has no short decimal form and tests exact storage again.
  lineage.curve = std::vector<CurvePoint>{{1, 0, 0.5}, {50, 2, 0.1 / 3}, {100 + n, 3, 0.001 * n + 1e-17}};
  return lineage;
}

TEST_P(NetworkStoreContractTest, ListGivesEveryNetworkNewestFirstWithItsLineage) {
  // A signature that was never stored lists as empty with an Ok status.
  EXPECT_TRUE(List("application/x-a").empty());
  std::string name;
  ASSERT_TRUE(store_->Add("application/x-a", kStamp, "old text", Full_Lineage(1), &name).Ok());
  // Stands between two networks with full lineages, so a lineage attached to the wrong entry would
  // show. It has to come back empty.
  Add("application/x-a", "no lineage");
  // Writes over the name of the first add, so from here on name belongs to the newest network and
  // can be compared with listed[0].file.
  ASSERT_TRUE(store_->Add("application/x-a", kStamp, "newest text!", Full_Lineage(3), &name).Ok());
  Add("application/x-b", "other client");
  const std::vector<StoredNetworkInfo> listed = List("application/x-a");
  ASSERT_EQ(listed.size(), 3u);
  for (int32 i = 0; i < 3; ++i) EXPECT_EQ(listed[size_t(i)].generation, -i);
  EXPECT_EQ(listed[0].file, name);
  // The size is that of the stored text in bytes, here 12.
  EXPECT_EQ(listed[0].size_bytes, int64(std::string("newest text!").size()));
  EXPECT_EQ(listed[0].lineage, Full_Lineage(3));
  EXPECT_TRUE(listed[1].lineage.Empty());
  EXPECT_EQ(listed[2].lineage, Full_Lineage(1));
  // All three adds passed kStamp, yet the creation times have to fall strictly down the list. The
  // store therefore has to tell equal stamps apart.
  EXPECT_GT(listed[0].created, listed[1].created);
  EXPECT_GT(listed[1].created, listed[2].created);
}

// The lineage of a learn with validation patterns of its own: its training fields, its digest of them and a
// curve whose points have their validation errors, one point without (as an import may give) among them.
TEST_P(NetworkStoreContractTest, ListKeepsAValidationCurveAndTheValidationDigest) {
  // Curve points 0 and 2 get a validation error and point 1 gets none. The absence has to survive
  // as absence, not turn into zero, for the whole lineages to compare equal.
  NetworkLineage lineage = Full_Lineage(2);
  (*lineage.curve)[0].validation_error = 0.75;
  (*lineage.curve)[2].validation_error = 1.0 / 3;
  lineage.error_function = "cross_entropy";
  lineage.patience = 10;
  lineage.best_pass = 50;
  lineage.validation_error = 1.0 / 3;
  lineage.validation_digest = "sha256:" + std::string(64, 'b');
  std::string name;
  ASSERT_TRUE(store_->Add("application/x-a", kStamp, "validated", lineage, &name).Ok());
  const std::vector<StoredNetworkInfo> listed = List("application/x-a");
  ASSERT_EQ(listed.size(), 1u);
  // One comparison of the whole lineage, so a field the store drops or rounds fails the test
  // without a check of its own.
  EXPECT_EQ(listed[0].lineage, lineage);
}

// A think names the network it ran on by Find's file; a client compares it with the list's.
TEST_P(NetworkStoreContractTest, FindNamesEachNetworkAsListDoesAcrossAgingAndRemoval) {
  // Six adds age out "net 0". Removing -1 then takes "net 4", and the next add fills the count
  // again, leaving net 6, 5, 3, 2 and 1. Files and generations have by then shifted by both
  // routes.
  for (int i = 0; i < 6; ++i) Add("application/x-a", "net " + std::to_string(i));
  ASSERT_TRUE(store_->Remove("application/x-a", -1).Ok());
  Add("application/x-a", "net 6");
  const std::vector<StoredNetworkInfo> listed = List("application/x-a");
  ASSERT_EQ(listed.size(), 5u);
  std::set<std::string> files;
  for (const StoredNetworkInfo& info : listed) {
    const std::optional<StoredNetwork> found = Find("application/x-a", info.generation);
    ASSERT_TRUE(found.has_value()) << info.generation;
    EXPECT_EQ(found->file, info.file) << info.generation;
    EXPECT_FALSE(found->file.empty());
    // Collected to show that the add after the removal did not reuse the file name of a network
    // still stored.
    files.insert(found->file);
  }
  EXPECT_EQ(files.size(), listed.size()) << "two networks under one name";
}

TEST_P(NetworkStoreContractTest, ExportGivesTheTextAndTheLineageAndImportMarksItImported) {
  std::string name;
  ASSERT_TRUE(store_->Add("application/x-a", kStamp, "trained text", Full_Lineage(2), &name).Ok());
  Add("application/x-a", "newer");
  std::string text;
  NetworkLineage lineage;
  ASSERT_TRUE(store_->Export("application/x-a", -1, &text, &lineage).Ok());
  EXPECT_EQ(text, "trained text");
  EXPECT_EQ(lineage, Full_Lineage(2));
  // The two outputs are passed to Import below, which has to receive "trained text" and the full
  // lineage, so this failed export must leave both as they were.
  EXPECT_TRUE(store_->Export("application/x-a", -2, &text, &lineage).Is_Not_Found());

  ASSERT_TRUE(store_->Import("application/x-b", kStamp, text, lineage, &name).Ok());
  NetworkLineage imported;
  ASSERT_TRUE(store_->Export("application/x-b", 0, &text, &imported).Ok());
  EXPECT_EQ(text, "trained text");
  // The lineage passed in said kOriginTrained; Import replaces the origin whatever it is given.
  EXPECT_EQ(imported.origin, std::optional<std::string>(kOriginImported));
  // Puts back the one field that Import is expected to change, so that a single comparison shows
  // all the others unchanged.
  imported.origin = kOriginTrained;
  EXPECT_EQ(imported, Full_Lineage(2));
  // An import ages the others as a learn does.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store_->Import("application/x-b", kStamp, "i" + std::to_string(i), {}, &name).Ok());
  // The first import and the five after it make six, so "trained text" has aged out and "i0" is
  // the oldest left, at -4.
  EXPECT_EQ(List("application/x-b").size(), 5u);
  EXPECT_EQ(Text("application/x-b", -4), "i0");
}

// A network's stable id: kept in its lineage, it finds the network at whatever generation aging has moved
// it to, and again after a restart; an id no network of the signature has is Not_Found naming it.
TEST_P(NetworkStoreContractTest, AnIdFindsItsNetworkAcrossAgingAndARestart) {
  NetworkLineage lineage;
  // The id is made by the caller and handed in with the lineage; Add has to store it as given.
  lineage.network_id = New_Network_Id();
  std::string name;
  ASSERT_TRUE(store_->Add("application/x-a", kStamp, "kept", lineage, &name).Ok());
  for (int i = 0; i < 3; ++i) Add("application/x-a", "later " + std::to_string(i));
  // Set to a value other than the expected -3, so the check shows that the call wrote the answer.
  // It is reset before the second lookup for the same reason.
  int32 generation = 0;
  ASSERT_TRUE(store_->Find_Generation("application/x-a", *lineage.network_id, &generation).Ok());
  EXPECT_EQ(generation, -3);
  // List is newest first, so index 3 is generation -3, the place that three later adds moved the
  // network to.
  EXPECT_EQ(List("application/x-a")[3].lineage.network_id, lineage.network_id);

  store_ = Make();
  ASSERT_TRUE(store_->Prepare(nullptr).Ok());
  generation = 0;
  ASSERT_TRUE(store_->Find_Generation("application/x-a", *lineage.network_id, &generation).Ok());
  EXPECT_EQ(generation, -3);
  EXPECT_EQ(Text("application/x-a", generation), "kept");

  const std::string unknown = New_Network_Id();
  const Status missing = store_->Find_Generation("application/x-a", unknown, &generation);
  EXPECT_TRUE(missing.Is_Not_Found()) << missing.To_String();
  EXPECT_NE(missing.Text().find(unknown), std::string::npos) << missing.Text();
  // The id exists, but under "application/x-a". Lookups are limited to the signature given, so no
  // client can reach another's network by id.
  EXPECT_TRUE(store_->Find_Generation("application/x-b", *lineage.network_id, &generation).Is_Not_Found())
      << "an id belongs to its own signature";
}

// A removal by id removes that network wherever it has moved, and a removal of a generation that must be a
// given file removes nothing when another network has moved into it.
TEST_P(NetworkStoreContractTest, ARemovalByIdNeverRemovesTheNetworkThatMovedIntoItsGeneration) {
  NetworkLineage lineage;
  lineage.network_id = New_Network_Id();
  std::string kept;
  ASSERT_TRUE(store_->Add("application/x-a", kStamp, "kept", lineage, &kept).Ok());
  Add("application/x-a", "newer");  // "kept" is at -1 now, "newer" at 0
  const std::vector<StoredNetworkInfo> before = List("application/x-a");
  ASSERT_EQ(before.size(), 2u);
  // Asks for generation 0 but names the file of "kept", which is at -1. The store has to compare
  // the file with what is at that generation now; going by the number alone would delete "newer".
  const Status moved = store_->Remove("application/x-a", 0, before[1].file);
  EXPECT_TRUE(moved.Is_Not_Found()) << moved.To_String();
  EXPECT_EQ(List("application/x-a").size(), 2u) << "nothing removed";

  // Starts at 1, where no network can be, so the -1 checked below must have been written by the
  // removal. It is the generation the network had when it was removed.
  int32 generation = 1;
  const Status removed = store_->Remove_Network_Id("application/x-a", *lineage.network_id, &generation);
  ASSERT_TRUE(removed.Ok()) << removed.To_String();
  EXPECT_EQ(generation, -1);
  const std::vector<StoredNetworkInfo> after = List("application/x-a");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(Text("application/x-a", 0), "newer");
  // Repeating the removal must not fall through to "newer", the one network left. It gives
  // Not_Found with the id in its text.
  const Status again = store_->Remove_Network_Id("application/x-a", *lineage.network_id, &generation);
  EXPECT_TRUE(again.Is_Not_Found()) << again.To_String();
  EXPECT_NE(again.Text().find(*lineage.network_id), std::string::npos) << again.Text();
}

// A network stored without an id (as every one stored before networks had ids) still has one: distinct,
// written as an id, and the same after aging and a restart.
TEST_P(NetworkStoreContractTest, ANetworkStoredWithoutAnIdHasOneThatLasts) {
  for (int i = 0; i < 3; ++i) Add("application/x-a", "net " + std::to_string(i));
  std::vector<std::string> ids;
  // These networks were added without a lineage, so Network_Id_Of has to supply the ids. They are
  // kept newest first for the comparison at the end.
  for (const StoredNetworkInfo& info : List("application/x-a")) ids.push_back(Network_Id_Of(info));
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  for (const std::string& id : ids) EXPECT_TRUE(Is_Network_Id(id)) << id;
  Add("application/x-a", "newer");
  store_ = Make();
  ASSERT_TRUE(store_->Prepare(nullptr).Ok());
  const std::vector<StoredNetworkInfo> listed = List("application/x-a");
  ASSERT_EQ(listed.size(), 4u);
  // One add has moved each network down by one place, so the id taken at index i is now expected
  // at i + 1: that of "net 2" moves from entry 0 to entry 1.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(Network_Id_Of(listed[i + 1]), ids[i]) << i;
}

// Export gives the id with the lineage; an import keeps it, unless the signature has a network of that id
// already, then the import gets a new one; an import without one gets one.
TEST_P(NetworkStoreContractTest, AnImportKeepsTheExportedIdUnlessTheSignatureHasIt) {
  NetworkLineage lineage;
  lineage.network_id = New_Network_Id();
  std::string name;
  ASSERT_TRUE(store_->Add("application/x-a", kStamp, "trained", lineage, &name).Ok());
  std::string text;
  NetworkLineage exported;
  ASSERT_TRUE(store_->Export("application/x-a", 0, &text, &exported).Ok());
  EXPECT_EQ(exported.network_id, lineage.network_id);

  struct Case {
    const char* signature;
    bool keeps;
  };
  // "application/x-b" has no network yet, so the exported id is free there and stays.
  // "application/x-a" still holds the network it was exported from, so the import needs another
  // id.
  for (const Case& c : {Case{"application/x-b", true}, Case{"application/x-a", false}}) {
    // Copied for each case because Give_Import_Id may change the id, and both cases have to start
    // from the exported one.
    NetworkLineage to_import = exported;
    // Settles the id before Import stores it. Import is then handed a lineage whose id no network
    // of the signature has.
    ASSERT_TRUE(store_->Give_Import_Id(c.signature, &to_import).Ok());
    ASSERT_TRUE(store_->Import(c.signature, kStamp, text, to_import, &name).Ok());
    const std::vector<StoredNetworkInfo> listed = List(c.signature);
    ASSERT_FALSE(listed.empty());
    // Must be a fatal check, because the next lines dereference the optional.
    ASSERT_TRUE(listed[0].lineage.network_id) << c.signature;
    EXPECT_EQ(*listed[0].lineage.network_id == *lineage.network_id, c.keeps) << c.signature;
    EXPECT_TRUE(Is_Network_Id(*listed[0].lineage.network_id));
  }
  NetworkLineage without;
  ASSERT_TRUE(store_->Give_Import_Id("application/x-b", &without).Ok());
  EXPECT_TRUE(without.network_id && Is_Network_Id(*without.network_id));
}

TEST_P(NetworkStoreContractTest, RemoveMovesTheOlderNetworksUpWithoutAHole) {
  struct Case {
    int32 removed;
    std::vector<std::string> left;  // generation 0 first
  };
  // Covers the newest, one in the middle and the oldest of five: all the older ones move up, some
  // do, or none does.
  const Case cases[] = {
      {0, {"net 3", "net 2", "net 1", "net 0"}},
      {-1, {"net 4", "net 2", "net 1", "net 0"}},
      {-4, {"net 4", "net 3", "net 2", "net 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    // A signature for each case (r0, r1, r4), so that the five adds of one case do not age out
    // those of another.
    const std::string signature = "application/x-r" + std::to_string(-c.removed);
    for (int i = 0; i < 5; ++i) Add(signature, "net " + std::to_string(i));
    // Taken before the removal so that files and creation times can be followed to their new
    // places.
    const std::vector<StoredNetworkInfo> before = List(signature);
    const Status removed = store_->Remove(signature, c.removed);
    ASSERT_TRUE(removed.Ok()) << removed.To_String();
    const std::vector<StoredNetworkInfo> after = List(signature);
    ASSERT_EQ(after.size(), c.left.size());
    for (size_t g = 0; g < c.left.size(); ++g) {
      EXPECT_EQ(after[g].generation, -int32(g));
      EXPECT_EQ(Text(signature, -int32(g)), c.left[g]) << g;
      // The same files, each with its own creation time.
      const size_t was = g < size_t(-c.removed) ? g : g + 1;
      // Networks newer than the removed one keep their index and older ones come from one further
      // down. With -1 removed, index 0 matches before[0] and index 1 matches before[2].
      EXPECT_EQ(after[g].file, before[was].file);
      EXPECT_EQ(after[g].created, before[was].created);
    }
    EXPECT_EQ(Find(signature, -4), std::nullopt);
  }
}

TEST_P(NetworkStoreContractTest, RemovingANetworkThatIsNotThereChangesNothing) {
  for (int i = 0; i < 2; ++i) Add("application/x-a", "net " + std::to_string(i));
  // -2 is just past the two stored, -4 is within the default count but empty, and 1 is never a
  // valid place. All three have to give Not_Found.
  for (const int32 generation : {-2, -4, 1}) {
    EXPECT_TRUE(store_->Remove("application/x-a", generation).Is_Not_Found()) << generation;
  }
  EXPECT_TRUE(store_->Remove("application/x-nobody", 0).Is_Not_Found());
  EXPECT_EQ(Text("application/x-a", 0), "net 1");
  EXPECT_EQ(Text("application/x-a", -1), "net 0");
  EXPECT_EQ(List("application/x-a").size(), 2u);
  // Removing every network leaves none, and a learn starts again at generation 0.
  ASSERT_TRUE(store_->Remove("application/x-a", 0).Ok());
  // Generation 0 again: the first removal moved "net 0" up, so the same call now removes the other
  // network.
  ASSERT_TRUE(store_->Remove("application/x-a", 0).Ok());
  EXPECT_TRUE(List("application/x-a").empty());
  Add("application/x-a", "again");
  EXPECT_EQ(Text("application/x-a", 0), "again");
}

// Names, pins and the count each signature keeps.

TEST_P(NetworkStoreContractTest, ANameNamesOneNetworkAndMovesWhileANetworkMayHaveSeveral) {
  Add("application/x-a", "old");
  Add("application/x-a", "new");
  Add("application/x-b", "other");
  // Ids are taken now because the generations do not say which network a name refers to once it
  // moves.
  const std::string old_id = Id_At("application/x-a", -1), new_id = Id_At("application/x-a", 0);
  // Holds a marker so that the "" checked next must have been written by Set_Name. An empty id
  // means that the name did not exist before.
  std::string moved_from = "unset";
  ASSERT_TRUE(store_->Set_Name("application/x-a", "production", NetworkReference::By_Generation(-1), &moved_from).Ok());
  EXPECT_EQ(moved_from, "");
  Name("application/x-a", "first", NetworkReference::By_Id(old_id));
  Name("application/x-b", "production", NetworkReference::By_Generation(0));  // another signature's own
  const std::vector<StoredNetworkInfo> before = List("application/x-a");
  ASSERT_EQ(before.size(), 2u);
  // Names come back sorted, not in the order given: "production" was set first and is listed
  // second.
  EXPECT_EQ(before[1].names, (std::vector<std::string>{"first", "production"}));
  EXPECT_TRUE(before[0].names.empty());
  // The reference uses the very name being set, so the store has to resolve it before it changes
  // anything. The name stays where it was, and no previous id is reported.
  ASSERT_TRUE(store_->Set_Name("application/x-a", "production", NetworkReference::By_Name("production"), &moved_from)
                  .Ok());
  EXPECT_EQ(moved_from, "");  // already there
  ASSERT_TRUE(store_->Set_Name("application/x-a", "production", NetworkReference::By_Id(new_id), &moved_from).Ok());
  // The name left a different network, so that network's id is reported, which lets a caller undo
  // the move.
  EXPECT_EQ(moved_from, old_id);
  const std::vector<StoredNetworkInfo> after = List("application/x-a");
  EXPECT_EQ(after[0].names, (std::vector<std::string>{"production"}));
  EXPECT_EQ(after[1].names, (std::vector<std::string>{"first"}));
  SignatureRecord record;
  ASSERT_TRUE(store_->Record("application/x-a", &record).Ok());
  // The record ties names to ids, not generations, so aging needs no change to it.
  EXPECT_EQ(record.names, (std::map<std::string, std::string>{{"first", old_id}, {"production", new_id}}));
  EXPECT_EQ(record.networks_kept, NetworkStore::kNetworksKept);
  ASSERT_TRUE(store_->Remove_Name("application/x-a", "first").Ok());
  const Status again = store_->Remove_Name("application/x-a", "first");
  EXPECT_TRUE(again.Is_Not_Found()) << again.To_String();
  EXPECT_NE(again.Text().find("\"first\""), std::string::npos) << again.Text();
  // "production" was moved within "application/x-a" in the meantime. The name of the same spelling
  // under this signature must not have followed.
  EXPECT_EQ(List("application/x-b")[0].names, (std::vector<std::string>{"production"}));
}

TEST_P(NetworkStoreContractTest, ABadNameOrReferenceIsRefusedNamingItAndChangesNothing) {
  Add("application/x-a", "net");
  // Covers the ways a name can break the rules: empty, starting with a digit or a dash, a space, a
  // slash, a byte outside ASCII, and 65 characters where 64 is the most. For the accented name
  // just the ASCII start is looked for, leaving open how the other bytes are shown.
  const struct {
    std::string name;
    const char* named;  // what the refusal quotes
  } bad_names[] = {
      {"", "empty"}, {"1st", "\"1st\""}, {"-x", "\"-x\""}, {"two words", "\"two words\""},
      {"a/b", "\"a/b\""}, {"caf\xc3\xa9", "caf"}, {std::string(65, 'a'), "64"},
  };
  for (const auto& bad : bad_names) {
    const Status refused = store_->Set_Name("application/x-a", bad.name, NetworkReference::By_Generation(0), nullptr);
    EXPECT_TRUE(refused.Is_Invalid_Argument()) << bad.name << ": " << refused.To_String();
    EXPECT_NE(refused.Text().find(bad.named), std::string::npos) << refused.Text();
  }
  // Exactly 64 characters, the longest name accepted, and one that shows dots are allowed after
  // the first letter.
  Name("application/x-a", std::string("A") + std::string(63, '.'), NetworkReference::By_Generation(0));
  Name("application/x-a", "v1.2_rc-3", NetworkReference::By_Generation(0));
  const NetworkReference missing[] = {NetworkReference::By_Generation(-1), NetworkReference::By_Id("0000"),
                                      NetworkReference::By_Name("nobody")};
  // Each kind of reference has to fail alike in Set_Name, Set_Pinned, Resolve and Find, and
  // Set_Name has to quote the reference as Describe writes it.
  for (const NetworkReference& target : missing) {
    const Status named = store_->Set_Name("application/x-a", "x", target, nullptr);
    EXPECT_TRUE(named.Is_Not_Found()) << named.To_String();
    EXPECT_NE(named.Text().find(target.Describe()), std::string::npos) << named.Text();
    EXPECT_TRUE(store_->Set_Pinned("application/x-a", target, true).Is_Not_Found());
    StoredNetworkInfo info;
    EXPECT_TRUE(store_->Resolve("application/x-a", target, &info).Is_Not_Found());
    StoredNetwork found;
    EXPECT_TRUE(store_->Find("application/x-a", target, &found).Is_Not_Found());
  }
  // Just the two valid names remain; none of the refused calls left a name behind.
  EXPECT_EQ(List("application/x-a")[0].names.size(), 2u);
}

TEST_P(NetworkStoreContractTest, ANamedOrPinnedNetworkSurvivesTenLaterLearns) {
  const bool named[] = {true, false};
  for (const bool by_name : named) {
    const std::string signature = by_name ? "application/x-named" : "application/x-pinned";
    Add(signature, "kept");
    Add(signature, "next");
    // "kept" is at -1 because "next" was added after it.
    const NetworkReference oldest = NetworkReference::By_Generation(-1);
    if (by_name) {
      Name(signature, "golden", oldest);
    } else {
      ASSERT_TRUE(store_->Set_Pinned(signature, oldest, true).Ok());
    }
    // Ten adds are twice the count kept, so an unprotected network would have gone long before the
    // end.
    for (int i = 0; i < 10; ++i) Add(signature, "later " + std::to_string(i));
    // The protected network counts towards the five, so four of the later ones stay beside it. It
    // rests at -4, and aging takes the oldest unprotected network instead.
    EXPECT_EQ(Texts(signature), (std::vector<std::string>{"later 9", "later 8", "later 7", "later 6", "kept"}))
        << signature;
    const std::vector<StoredNetworkInfo> networks = List(signature);
    // A name and a pin protect alike but stay separate: a named network does not read as pinned,
    // nor a pinned one as named.
    EXPECT_EQ(networks.back().pinned, !by_name);
    EXPECT_EQ(networks.back().names.empty(), !by_name);
    if (!by_name) {
      // Unpinned, it is the oldest and goes with the next learn.
      ASSERT_TRUE(store_->Set_Pinned(signature, NetworkReference::By_Generation(-4), false).Ok());
      Add(signature, "later 10");
      EXPECT_EQ(Texts(signature), (std::vector<std::string>{"later 10", "later 9", "later 8", "later 7", "later 6"}));
    }
  }
}

TEST_P(NetworkStoreContractTest, ALearnIsRefusedWhenEveryNetworkKeptIsProtectedAndNothingChanges) {
  for (int i = 0; i < 5; ++i) Add("application/x-a", "net " + std::to_string(i));
  // Names go to generations 0, -2 and -4 and pins to -1 and -3, so neither kind of protection
  // covers all five by itself. The refusal has to take both into account.
  for (int32 g = 0; g >= -4; g -= 2) {
    Name("application/x-a", "n" + std::to_string(-g), NetworkReference::By_Generation(g));
  }
  for (int32 g = -1; g >= -3; g -= 2) {
    ASSERT_TRUE(store_->Set_Pinned("application/x-a", NetworkReference::By_Generation(g), true).Ok());
  }
  const std::vector<StoredNetworkInfo> before = List("application/x-a");
  std::string name;
  const Status refused = store_->Add("application/x-a", kStamp + 9, "one too many", &name);
  EXPECT_TRUE(refused.Is_Refused()) << refused.To_String();
  EXPECT_NE(refused.Text().find("all 5 networks kept for application/x-a are named or pinned"), std::string::npos)
      << refused.Text();
  EXPECT_NE(refused.Text().find("keep more"), std::string::npos);
  std::string imported;
  // Import has to obey the same limit as Add, or it would be a way round the protection.
  EXPECT_TRUE(store_->Import("application/x-a", kStamp, "imported", NetworkLineage(), &imported).Is_Refused());
  const std::vector<StoredNetworkInfo> after = List("application/x-a");
  ASSERT_EQ(after.size(), before.size());
  // Compares files, generations, names and pins, so a refusal that came after part of the work was
  // done would show.
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].file, before[i].file);
    EXPECT_EQ(after[i].generation, before[i].generation);
    EXPECT_EQ(after[i].names, before[i].names);
    EXPECT_EQ(after[i].pinned, before[i].pinned);
  }
  EXPECT_EQ(Texts("application/x-a"), (std::vector<std::string>{"net 4", "net 3", "net 2", "net 1", "net 0"}));
  if (!GetParam().shared) {
    // Nothing of the refused learn is left in the settings directory.
    EXPECT_EQ(Settings_Directory_Usage(root_.path() + "/home/config/settings/cogniflux").networks, 5);
  }
}

TEST_P(NetworkStoreContractTest, TheCountKeptIsRaisedAndLoweredAgingOnlyUnprotectedNetworks) {
  // Raised before the adds. Of eight networks "net 7" down to "net 1" stay, with "net 1" at -6.
  ASSERT_TRUE(store_->Set_Networks_Kept("application/x-a", 7, nullptr).Ok());
  for (int i = 0; i < 8; ++i) Add("application/x-a", "net " + std::to_string(i));
  EXPECT_EQ(Texts("application/x-a").size(), 7u);
  Name("application/x-a", "keep", NetworkReference::By_Generation(-5));  // net 2
  ASSERT_TRUE(store_->Set_Pinned("application/x-a", NetworkReference::By_Generation(-6), true).Ok());  // net 1
  // Read beforehand, since the networks can no longer be looked up once they are gone. Listed
  // oldest first, the order in which aged_out is expected.
  const std::string gone[] = {Id_At("application/x-a", -4), Id_At("application/x-a", -3)};  // net 3, net 4
  std::vector<std::string> aged_out;
  // Captures just the lowering, so that messages from the earlier adds cannot satisfy the log
  // checks.
  testing::internal::CaptureStderr();
  const Status lowered = store_->Set_Networks_Kept("application/x-a", 5, &aged_out);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(lowered.Ok()) << lowered.To_String();
  // Going from 7 to 5 has to drop two. The two oldest, "net 1" and "net 2", are protected, so the
  // next oldest go.
  EXPECT_EQ(aged_out, (std::vector<std::string>{gone[0], gone[1]}));
  for (const std::string& id : gone) {
    EXPECT_NE(log.find("(id " + id + ") of application/x-a"), std::string::npos) << log;
  }
  EXPECT_NE(log.find("aged out network "), std::string::npos) << log;
  EXPECT_EQ(Texts("application/x-a"), (std::vector<std::string>{"net 7", "net 6", "net 5", "net 2", "net 1"}));
  SignatureRecord record;
  ASSERT_TRUE(store_->Record("application/x-a", &record).Ok());
  EXPECT_EQ(record.networks_kept, 5);
  // Fewer than the protected ones cannot be kept; out of range is refused; neither changes anything.
  const Status too_few = store_->Set_Networks_Kept("application/x-a", 1, &aged_out);
  // A count in range that protected networks stand in the way of is Refused, as 1 is here with two
  // protected. A count out of range is an Invalid_Argument whatever is stored.
  EXPECT_TRUE(too_few.Is_Refused()) << too_few.To_String();
  for (const int32 kept : {0, -1, NetworkStore::kMostKept + 1}) {
    const Status refused = store_->Set_Networks_Kept("application/x-a", kept, nullptr);
    EXPECT_TRUE(refused.Is_Invalid_Argument()) << kept;
    EXPECT_NE(refused.Text().find(std::to_string(kept)), std::string::npos) << refused.Text();
  }
  EXPECT_EQ(Texts("application/x-a").size(), 5u);
  // Two is exactly the number protected, the lowest count that can be set here. The three
  // unprotected networks go.
  ASSERT_TRUE(store_->Set_Networks_Kept("application/x-a", 2, &aged_out).Ok());
  EXPECT_EQ(Texts("application/x-a"), (std::vector<std::string>{"net 2", "net 1"}));
  // With both kept protected, a learn is refused until the count is raised.
  EXPECT_TRUE(store_->Add("application/x-a", kStamp, "refused", &aged_out.emplace_back()).Is_Refused());
  // Raising the count by one opens a single place, which the next learn can fill without aging out
  // anything.
  ASSERT_TRUE(store_->Set_Networks_Kept("application/x-a", 3, &aged_out).Ok());
  Add("application/x-a", "net 8");
  EXPECT_EQ(Texts("application/x-a"), (std::vector<std::string>{"net 8", "net 2", "net 1"}));
}

// With nothing named or pinned, the ids that a learn's aging logs and that a lowered count gives are the networks'
// own, read before their files go.
TEST_P(NetworkStoreContractTest, TheIdsOfNetworksAgedOutAreTheirOwn) {
  // Gives each network a known id in its lineage, so the ids in the log and in aged_out can be
  // compared with the networks' own.
  const auto add_with_id = [this](const std::string& text) {
    NetworkLineage lineage;
    lineage.network_id = New_Network_Id();
    std::string name;
    ASSERT_TRUE(store_->Add("application/x-b", kStamp, text, lineage, &name).Ok());
  };
  for (int i = 0; i < 5; ++i) add_with_id("net " + std::to_string(i));
  // The next add ages this one out, so its id has to be read first.
  const std::string oldest = Id_At("application/x-b", -4);
  testing::internal::CaptureStderr();
  add_with_id("net 5");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("(id " + oldest + ") of application/x-b"), std::string::npos) << log;
  // After the sixth add the networks are "net 5" to "net 1". Keeping 2 leaves generations 0 and
  // -1, so the ids of -2, -3 and -4 are the ones to expect.
  std::vector<std::string> going = {Id_At("application/x-b", -2), Id_At("application/x-b", -3),
                                    Id_At("application/x-b", -4)};
  std::vector<std::string> aged_out;
  ASSERT_TRUE(store_->Set_Networks_Kept("application/x-b", 2, &aged_out).Ok());
  // Both lists are sorted because this test checks which ids are given, not their order.
  std::sort(going.begin(), going.end());
  std::sort(aged_out.begin(), aged_out.end());
  EXPECT_EQ(aged_out, going);
  EXPECT_EQ(Texts("application/x-b"), (std::vector<std::string>{"net 5", "net 4"}));
}

TEST_P(NetworkStoreContractTest, TheStoresBoundAgesOutTheLearnersOwnOldestOrRefuses) {
  store_ = Make();
  // Set on a new object before Prepare, because the store made by SetUp has already been prepared
  // without a bound.
  store_->Set_Bound(3);
  ASSERT_TRUE(store_->Prepare(nullptr).Ok());
  Add("application/x-a", "a0");
  Add("application/x-a", "a1");
  Add("application/x-b", "b0");
  Add("application/x-a", "a2");  // at the bound: a0 goes
  // The bound of 3 covers all signatures together. "application/x-a" is far below its own count
  // but gives up "a0", because "b0" and its own two had filled the store.
  EXPECT_EQ(Texts("application/x-a"), (std::vector<std::string>{"a2", "a1"}));
  std::string name;
  // This signature has no network of its own to age out, so the add is refused; taking one from
  // another client is not a way to make room.
  const Status refused = store_->Add("application/x-c", kStamp, "c0", &name);
  EXPECT_TRUE(refused.Is_Refused()) << refused.To_String();
  EXPECT_NE(refused.Text().find("(3, --max-networks)"), std::string::npos) << refused.Text();
  EXPECT_NE(refused.Text().find("application/x-c"), std::string::npos) << refused.Text();
  ASSERT_TRUE(store_->Set_Pinned("application/x-b", NetworkReference::By_Generation(0), true).Ok());
  // It does have a network this time, but that one is pinned, so again nothing of its own can go.
  EXPECT_TRUE(store_->Add("application/x-b", kStamp, "b1", &name).Is_Refused());
  EXPECT_EQ(Texts("application/x-b"), (std::vector<std::string>{"b0"}));
  // A count of 4 could never be reached under a bound of 3, so it is an invalid argument and not a
  // refusal.
  EXPECT_TRUE(store_->Set_Networks_Kept("application/x-a", 4, nullptr).Is_Invalid_Argument());
}

TEST_P(NetworkStoreContractTest, AReferenceFindsItsNetworkAfterAnotherServerLearned) {
  Add("application/x-a", "the named one");
  const std::string id = Id_At("application/x-a", 0);
  Name("application/x-a", "production", NetworkReference::By_Generation(0));
  // A second object over the same root or database stands for another server. It learns while
  // store_ keeps running, so store_ must not answer from generations it remembers.
  std::unique_ptr<NetworkStore> other = Make();
  ASSERT_TRUE(other->Prepare(nullptr).Ok());
  std::string name;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(other->Add("application/x-a", kStamp, "later", &name).Ok());
  const NetworkReference references[] = {NetworkReference::By_Name("production"), NetworkReference::By_Id(id),
                                         NetworkReference::By_Generation(-3)};
  // After three later adds all three references mean the same network, now at -3, and must lead to
  // the same id, names and file.
  for (const NetworkReference& target : references) {
    StoredNetworkInfo info;
    ASSERT_TRUE(store_->Resolve("application/x-a", target, &info).Ok()) << target.Describe();
    EXPECT_EQ(info.generation, -3);
    EXPECT_EQ(Network_Id_Of(info), id);
    EXPECT_EQ(info.names, (std::vector<std::string>{"production"}));
    StoredNetwork found;
    const Status status = store_->Find("application/x-a", target, &found);
    ASSERT_TRUE(status.Ok()) << status.To_String();
    EXPECT_EQ(test_support::ReadWholeFile(found.path), "the named one");
    EXPECT_EQ(found.file, info.file);
    std::string text;
    NetworkLineage lineage;
    // Exports through the other object, which shows that a name set through store_ is seen there
    // too.
    ASSERT_TRUE(other->Export("application/x-a", target, &text, &lineage).Ok());
    EXPECT_EQ(text, "the named one");
  }
  // Refusals quote these forms, and the test of missing references looks for them in the messages.
  EXPECT_EQ(NetworkReference::By_Name("production").Describe(), "name \"production\"");
  EXPECT_EQ(NetworkReference::By_Generation(-1).Describe(), "generation -1");
  EXPECT_EQ(NetworkReference::By_Id(id).Describe(), "id " + id);
}

TEST_P(NetworkStoreContractTest, RemovingANetworkTakesItsNamesAndPinWithIt) {
  Add("application/x-a", "old");
  Add("application/x-a", "new");
  const std::string old_id = Id_At("application/x-a", -1);
  Name("application/x-a", "old", NetworkReference::By_Generation(-1));
  ASSERT_TRUE(store_->Set_Pinned("application/x-a", NetworkReference::By_Generation(-1), true).Ok());
  Name("application/x-a", "new", NetworkReference::By_Generation(0));
  ASSERT_TRUE(store_->Remove("application/x-a", -1).Ok());
  SignatureRecord record;
  ASSERT_TRUE(store_->Record("application/x-a", &record).Ok());
  // Just the name of the remaining network is left, tied to that network's id. The removed network
  // moves out of the record together with its name.
  EXPECT_EQ(record.names, (std::map<std::string, std::string>{{"new", Id_At("application/x-a", 0)}}));
  EXPECT_TRUE(record.pinned.empty());
  // An import of the removed network under its old id comes back without them.
  NetworkLineage lineage;
  // Names are tied to ids, so a name or pin left over in the record would attach itself to the
  // network again as soon as its old id came back.
  lineage.network_id = old_id;
  std::string name;
  ASSERT_TRUE(store_->Import("application/x-a", kStamp, "old", lineage, &name).Ok());
  EXPECT_TRUE(List("application/x-a")[0].names.empty());
  EXPECT_FALSE(List("application/x-a")[0].pinned);
}

TEST_P(NetworkStoreContractTest, NamesPinsAndCountsSurviveARestartAndARebuiltCatalogue) {
  // Has to come before the adds; with the default count the two networks that are named and pinned
  // below would have aged out.
  ASSERT_TRUE(store_->Set_Networks_Kept("application/x-a", 7, nullptr).Ok());
  for (int i = 0; i < 7; ++i) Add("application/x-a", "net " + std::to_string(i));
  Name("application/x-a", "first", NetworkReference::By_Generation(-6));
  ASSERT_TRUE(store_->Set_Pinned("application/x-a", NetworkReference::By_Generation(-5), true).Ok());
  const bool rebuilds[] = {false, true};
  // The first round is a plain restart. The second also sets the boot catalogue aside, so the
  // files store has to recover names, pins and the count without it.
  for (const bool rebuild : rebuilds) {
    if (rebuild && GetParam().shared) continue;  // a database has no catalogue to lose
    if (rebuild) {
      ASSERT_EQ(set_aside_boot_catalogue(nullptr), B_OK);
    }
    store_ = Make();
    StoreReconciliation done;
    ASSERT_TRUE(store_->Prepare(&done).Ok());
    // Nothing may be moved to lost and found: every file of the store has to be recognised as
    // belonging where it is.
    EXPECT_EQ(done.lost_and_found, std::vector<std::string>());
    EXPECT_EQ(done.problems, std::vector<std::string>());
    const std::vector<StoredNetworkInfo> networks = List("application/x-a");
    ASSERT_EQ(networks.size(), 7u) << rebuild;
    // Index 6 is generation -6, the oldest, where "net 0" was named. The pinned "net 1" is next to
    // it at index 5.
    EXPECT_EQ(networks[6].names, (std::vector<std::string>{"first"}));
    EXPECT_TRUE(networks[5].pinned);
    EXPECT_EQ(Texts("application/x-a").back(), "net 0");
    SignatureRecord record;
    ASSERT_TRUE(store_->Record("application/x-a", &record).Ok());
    EXPECT_EQ(record.networks_kept, 7);
  }
}

// A find or an export by name while learns move the named network down never answers from the network that
// moved into its generation.
TEST_P(NetworkStoreContractTest, AFindByNameDuringLearnsAlwaysGivesTheNamedNetwork) {
  Add("application/x-a", "named");
  // Named before the reader starts, so the name has a target at every look.
  Name("application/x-a", "golden", NetworkReference::By_Generation(0));
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, looks{0};
  std::thread reader([&] {
    while (!done.load()) {
      StoredNetwork found;
      std::string text;
      NetworkLineage lineage;
      const NetworkReference golden = NetworkReference::By_Name("golden");
      const Status status = store_->Find("application/x-a", golden, &found);
      // Reading the file is part of the check: the path has to lead to the named network's text
      // even when an add finishes between Find and the read.
      if (!status.Ok() || test_support::ReadWholeFile(found.path) != "named") wrong.fetch_add(1);
      if (!store_->Export("application/x-a", golden, &text, &lineage).Ok() || text != "named") wrong.fetch_add(1);
      // Counts the rounds so that a failure can say how many looks the wrong answers came from.
      looks.fetch_add(1);
    }
  });
  // Twelve adds push the named network down to the last place kept and then age out others around
  // it, so both kinds of change run against the reader.
  for (int i = 0; i < 12; ++i) Add("application/x-a", "n" + std::to_string(i));
  done.store(true);
  reader.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << looks.load();
  EXPECT_EQ(Texts("application/x-a").back(), "named");
}

// An id is kept as its importer wrote it, capitals included, and names and finds its network as any other.
TEST_P(NetworkStoreContractTest, AnImportedIdInCapitalsIsNamedAndFoundAsAnyOther) {
  NetworkLineage lineage;
  // Written in capitals on purpose. An id that is stored in one case and compared in another would
  // lose its name or pin below.
  lineage.network_id = "0F6E1C2A-9B3D-4E5F-8A7B-6C5D4E3F2A1B";
  std::string name;
  ASSERT_TRUE(store_->Import("application/x-a", kStamp, "imported", lineage, &name).Ok());
  Add("application/x-a", "newer");
  Name("application/x-a", "imported", NetworkReference::By_Id(*lineage.network_id));
  ASSERT_TRUE(store_->Set_Pinned("application/x-a", NetworkReference::By_Name("imported"), true).Ok());
  const std::vector<StoredNetworkInfo> networks = List("application/x-a");
  ASSERT_EQ(networks.size(), 2u);
  // An exact comparison, so changing the letters to lower case on the way in fails here.
  EXPECT_EQ(Network_Id_Of(networks[1]), *lineage.network_id);
  EXPECT_EQ(networks[1].names, (std::vector<std::string>{"imported"}));
  EXPECT_TRUE(networks[1].pinned);
  StoredNetwork found;
  ASSERT_TRUE(store_->Find("application/x-a", NetworkReference::By_Name("imported"), &found).Ok());
  EXPECT_EQ(test_support::ReadWholeFile(found.path), "imported");
  std::vector<SignatureSummary> all;
  ASSERT_TRUE(store_->Signatures("", &all).Ok());
  ASSERT_EQ(all.size(), 1u);
  // The summary has to match the name and the pin to the network by its id too, so a mismatch in
  // case would give 0.
  EXPECT_EQ(all[0].named, 1);
  EXPECT_EQ(all[0].pinned, 1);
}

TEST_P(NetworkStoreContractTest, SignaturesListsEachWithItsCountsAndHonoursThePrefix) {
  // Texts of 5 and 3 bytes, which make up the 8 expected for this signature.
  Add("application/x-a", "12345");
  Add("application/x-a", "123");
  Add("application/x-ab", "1");
  Add("text/x-other", "12");
  // The same network gets a name and then a pin, so it counts once under named and once under
  // pinned.
  Name("application/x-a", "n", NetworkReference::By_Generation(-1));
  ASSERT_TRUE(store_->Set_Pinned("application/x-a", NetworkReference::By_Generation(-1), true).Ok());
  ASSERT_TRUE(store_->Set_Networks_Kept("application/x-ab", 9, nullptr).Ok());
  std::vector<SignatureSummary> all;
  ASSERT_TRUE(store_->Signatures("", &all).Ok());
  ASSERT_EQ(all.size(), 3u);
  // The summaries are expected in the order of their signatures, with "application/x-a" before the
  // longer "application/x-ab".
  EXPECT_EQ(all[0].signature, "application/x-a");
  EXPECT_EQ(all[0].networks, 2);
  EXPECT_EQ(all[0].bytes, 8);
  EXPECT_EQ(all[0].named, 1);
  EXPECT_EQ(all[0].pinned, 1);
  EXPECT_EQ(all[0].networks_kept, NetworkStore::kNetworksKept);
  const std::vector<StoredNetworkInfo> a = List("application/x-a");
  EXPECT_EQ(all[0].newest_created, a[0].created);
  EXPECT_EQ(all[0].oldest_created, a[1].created);
  EXPECT_EQ(all[1].signature, "application/x-ab");
  EXPECT_EQ(all[1].networks_kept, 9);
  EXPECT_EQ(all[1].named + all[1].pinned, 0);
  EXPECT_EQ(all[2].signature, "text/x-other");
  EXPECT_EQ(all[2].bytes, 2);
  std::vector<SignatureSummary> some;
  // The prefix leaves out "text/x-other" and keeps the order of the rest.
  ASSERT_TRUE(store_->Signatures("application/", &some).Ok());
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[1].signature, "application/x-ab");
  // some still holds two entries from the call before, so the empty result shows that Signatures
  // replaces the content of the vector and does not append. The prefix matches from the start of
  // the signature, so "application/x-ab" does not count.
  ASSERT_TRUE(store_->Signatures("application/x-b", &some).Ok());
  EXPECT_TRUE(some.empty());
}

// Runs every test of the fixture over both kinds, with the kind's name as the suffix, so a failing
// test shows which store it ran on.
INSTANTIATE_TEST_SUITE_P(Stores, NetworkStoreContractTest,
                         ::testing::Values(StoreKind{"Files", false}, StoreKind{"PostgreSQL", true}),
                         [](const ::testing::TestParamInfo<StoreKind>& info) { return std::string(info.param.name); });

}  // namespace
