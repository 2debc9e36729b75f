// The behaviour every network store shares (server/store/network_store.h), as one suite over both stores: the
// files of a scratch boot volume, and a fresh database of a private PostgreSQL cluster.
#include "server/store/network_store.h"
#include "server/store/make_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/volume.h"
#include "server/base/status.h"
#include "tests/store/store_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint32 kStamp = 1700000000;

// One implementation of the store under test: the local files, or a database of the test cluster.
struct StoreKind {
  const char* name;
  bool shared;
};

class NetworkStoreContractTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    ASSERT_EQ(set_boot_volume_root(root_.path().c_str()), B_OK);
    if (GetParam().shared) {
      const std::string database = test_support::Fresh_Database({"alice"});
      ASSERT_FALSE(database.empty());
      ASSERT_EQ(store_test::Make_Schema(database), "");
      uri_ = test_support::Test_Cluster().Uri("alice", database);
    }
    store_ = Make();
    ASSERT_NE(store_, nullptr);
    const Status prepared = store_->Prepare(nullptr);
    ASSERT_TRUE(prepared.Ok()) << prepared.To_String();
  }

  // A new object of the store under test, not yet prepared.
  std::unique_ptr<NetworkStore> Make() {
    std::string error;
    std::unique_ptr<NetworkStore> store = Make_Network_Store(uri_, &error);
    EXPECT_NE(store, nullptr) << error;
    return store;
  }

  // Adds `text` as the newest network of `signature`; returns the name it got.
  std::string Add(const std::string& signature, const std::string& text) {
    std::string name;
    const Status added = store_->Add(signature, kStamp, text, &name);
    EXPECT_TRUE(added.Ok()) << added.To_String();
    return name;
  }

  std::optional<StoredNetwork> Find(const std::string& signature, int32 generation) {
    StoredNetwork found;
    const Status status = store_->Find(signature, generation, &found);
    if (status.Is_Not_Found()) return std::nullopt;
    EXPECT_TRUE(status.Ok()) << status.To_String();
    if (!status.Ok()) return std::nullopt;
    return found;
  }

  std::vector<StoredNetworkInfo> List(const std::string& signature) {
    std::vector<StoredNetworkInfo> networks;
    const Status listed = store_->List(signature, &networks);
    EXPECT_TRUE(listed.Ok()) << listed.To_String();
    return networks;
  }

  // The text of the network of `signature` with `generation` ("" when there is none).
  std::string Text(const std::string& signature, int32 generation) {
    const std::optional<StoredNetwork> found = Find(signature, generation);
    return found ? test_support::ReadWholeFile(found->path) : "";
  }

  test_support::TempDir root_;
  std::string uri_;  // "" for the local store
  std::unique_ptr<NetworkStore> store_;
};

TEST_P(NetworkStoreContractTest, SixAddsKeepTheFiveNewestByGeneration) {
  for (int i = 0; i < 6; ++i) Add("application/x-a", "net " + std::to_string(i));
  for (int32 g = 0; g >= -4; --g) EXPECT_EQ(Text("application/x-a", g), "net " + std::to_string(5 + g)) << g;
  EXPECT_EQ(Find("application/x-a", -5), std::nullopt);
  EXPECT_EQ(Find("application/x-a", 1), std::nullopt);
}

TEST_P(NetworkStoreContractTest, SignaturesAreExactAndOtherClientsAreLeftAlone) {
  Add("application/x-b", "b");
  Add("application/x-a", "a1");
  Add("application/x-a", "a2");
  EXPECT_EQ(Text("application/x-b", 0), "b");
  EXPECT_EQ(Find("application/x-b", -1), std::nullopt);
  EXPECT_EQ(Find("application/X-A", 0), std::nullopt);
  EXPECT_EQ(Find("application/x-a", -2), std::nullopt);
  StoredNetwork found;
  const Status none = store_->Find("application/x-nobody", 0, &found);
  EXPECT_TRUE(none.Is_Not_Found()) << none.To_String();
  EXPECT_FALSE(none.Text().empty());
}

// A signature is the client's text and is kept byte for byte, whatever it holds.
TEST_P(NetworkStoreContractTest, EverySignatureIsKeptAsItWasGiven) {
  const std::string signatures[] = {
      "application/x-it's; DROP TABLE cogniflux.networks; --",
      "application/x-\\back%41slash\"quoted\"",
      std::string("application/x-\xff\xfe\x01 not text"),
      "application/x-\xc3\xbcnicode",
  };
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
  EXPECT_TRUE(List("application/x-it's").empty());
  ASSERT_TRUE(store_->Remove(signatures[0], 0).Ok());
  EXPECT_EQ(Text(signatures[1], 0), "net of " + signatures[1]);
}

// The id keys a cache of loaded networks: the same stored network keeps it, and any other has another,
// even one with the same text.
TEST_P(NetworkStoreContractTest, TheIdIsStableAndTellsNetworksApart) {
  Add("application/x-a", "same");
  const std::optional<StoredNetwork> first = Find("application/x-a", 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(Find("application/x-a", 0)->id, first->id);
  EXPECT_FALSE(first->name.empty());
  Add("application/x-a", "same");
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
  for (int32 g = 0; g >= -2; --g) ids.push_back(Find("application/x-a", g).value_or(StoredNetwork()).id);
  store_ = Make();
  ASSERT_NE(store_, nullptr);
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
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([this, i] { Add("application/x-a", "n" + std::to_string(i)); });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> texts;
  for (int32 g = 0; g >= -4; --g) texts.insert(Text("application/x-a", g));
  EXPECT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts.count(""), 0u);
  EXPECT_EQ(Find("application/x-a", -5), std::nullopt);
}

TEST_P(NetworkStoreContractTest, AFindDuringAnAddAlwaysFindsAGenerationZero) {
  Add("application/x-a", "first");
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!done.load()) {
      StoredNetwork found;
      if (!store_->Find("application/x-a", 0, &found).Ok()) misses.fetch_add(1);
    }
  });
  for (int i = 0; i < 10; ++i) Add("application/x-a", "n" + std::to_string(i));
  done.store(true);
  reader.join();
  EXPECT_EQ(misses.load(), 0);
}

// A lineage with every field set, told apart by `n`.
NetworkLineage Full_Lineage(int32 n) {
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
  lineage.final_error = 0.001 * n + 1e-17;
  lineage.training_seconds = 0.25;
  lineage.data_digest = "sha256:" + std::string(64, 'a');
  lineage.origin = kOriginTrained;
  lineage.annotations = std::vector<std::string>{"columns=a,b", "bias_input=1", "empty="};
  lineage.curve = std::vector<CurvePoint>{{1, 0, 0.5}, {50, 2, 0.1 / 3}, {100 + n, 3, 0.001 * n + 1e-17}};
  return lineage;
}

TEST_P(NetworkStoreContractTest, ListGivesEveryNetworkNewestFirstWithItsLineage) {
  EXPECT_TRUE(List("application/x-a").empty());
  std::string name;
  ASSERT_TRUE(store_->Add("application/x-a", kStamp, "old text", Full_Lineage(1), &name).Ok());
  Add("application/x-a", "no lineage");
  ASSERT_TRUE(store_->Add("application/x-a", kStamp, "newest text!", Full_Lineage(3), &name).Ok());
  Add("application/x-b", "other client");
  const std::vector<StoredNetworkInfo> listed = List("application/x-a");
  ASSERT_EQ(listed.size(), 3u);
  for (int32 i = 0; i < 3; ++i) EXPECT_EQ(listed[size_t(i)].generation, -i);
  EXPECT_EQ(listed[0].file, name);
  EXPECT_EQ(listed[0].size_bytes, int64(std::string("newest text!").size()));
  EXPECT_EQ(listed[0].lineage, Full_Lineage(3));
  EXPECT_TRUE(listed[1].lineage.Empty());
  EXPECT_EQ(listed[2].lineage, Full_Lineage(1));
  EXPECT_GT(listed[0].created, listed[1].created);
  EXPECT_GT(listed[1].created, listed[2].created);
}

// The lineage of a learn with validation patterns of its own: its training fields, its digest of them and a
// curve whose points have their validation errors, one point without (as an import may give) among them.
TEST_P(NetworkStoreContractTest, ListKeepsAValidationCurveAndTheValidationDigest) {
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
  EXPECT_EQ(listed[0].lineage, lineage);
}

// A think names the network it ran on by Find's file; a client compares it with the list's.
TEST_P(NetworkStoreContractTest, FindNamesEachNetworkAsListDoesAcrossAgingAndRemoval) {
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
  EXPECT_TRUE(store_->Export("application/x-a", -2, &text, &lineage).Is_Not_Found());

  ASSERT_TRUE(store_->Import("application/x-b", kStamp, text, lineage, &name).Ok());
  NetworkLineage imported;
  ASSERT_TRUE(store_->Export("application/x-b", 0, &text, &imported).Ok());
  EXPECT_EQ(text, "trained text");
  EXPECT_EQ(imported.origin, std::optional<std::string>(kOriginImported));
  imported.origin = kOriginTrained;
  EXPECT_EQ(imported, Full_Lineage(2));
  // An import ages the others as a learn does.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store_->Import("application/x-b", kStamp, "i" + std::to_string(i), {}, &name).Ok());
  EXPECT_EQ(List("application/x-b").size(), 5u);
  EXPECT_EQ(Text("application/x-b", -4), "i0");
}

// A network's stable id: kept in its lineage, it finds the network at whatever generation aging has moved
// it to, and again after a restart; an id no network of the signature has is Not_Found naming it.
TEST_P(NetworkStoreContractTest, AnIdFindsItsNetworkAcrossAgingAndARestart) {
  NetworkLineage lineage;
  lineage.network_id = New_Network_Id();
  std::string name;
  ASSERT_TRUE(store_->Add("application/x-a", kStamp, "kept", lineage, &name).Ok());
  for (int i = 0; i < 3; ++i) Add("application/x-a", "later " + std::to_string(i));
  int32 generation = 0;
  ASSERT_TRUE(store_->Find_Generation("application/x-a", *lineage.network_id, &generation).Ok());
  EXPECT_EQ(generation, -3);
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
  const Status moved = store_->Remove("application/x-a", 0, before[1].file);
  EXPECT_TRUE(moved.Is_Not_Found()) << moved.To_String();
  EXPECT_EQ(List("application/x-a").size(), 2u) << "nothing removed";

  int32 generation = 1;
  const Status removed = store_->Remove_Network_Id("application/x-a", *lineage.network_id, &generation);
  ASSERT_TRUE(removed.Ok()) << removed.To_String();
  EXPECT_EQ(generation, -1);
  const std::vector<StoredNetworkInfo> after = List("application/x-a");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(Text("application/x-a", 0), "newer");
  const Status again = store_->Remove_Network_Id("application/x-a", *lineage.network_id, &generation);
  EXPECT_TRUE(again.Is_Not_Found()) << again.To_String();
  EXPECT_NE(again.Text().find(*lineage.network_id), std::string::npos) << again.Text();
}

// A network stored without an id (as every one stored before networks had ids) still has one: distinct,
// written as an id, and the same after aging and a restart.
TEST_P(NetworkStoreContractTest, ANetworkStoredWithoutAnIdHasOneThatLasts) {
  for (int i = 0; i < 3; ++i) Add("application/x-a", "net " + std::to_string(i));
  std::vector<std::string> ids;
  for (const StoredNetworkInfo& info : List("application/x-a")) ids.push_back(Network_Id_Of(info));
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  for (const std::string& id : ids) EXPECT_TRUE(Is_Network_Id(id)) << id;
  Add("application/x-a", "newer");
  store_ = Make();
  ASSERT_TRUE(store_->Prepare(nullptr).Ok());
  const std::vector<StoredNetworkInfo> listed = List("application/x-a");
  ASSERT_EQ(listed.size(), 4u);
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
  for (const Case& c : {Case{"application/x-b", true}, Case{"application/x-a", false}}) {
    NetworkLineage to_import = exported;
    ASSERT_TRUE(store_->Give_Import_Id(c.signature, &to_import).Ok());
    ASSERT_TRUE(store_->Import(c.signature, kStamp, text, to_import, &name).Ok());
    const std::vector<StoredNetworkInfo> listed = List(c.signature);
    ASSERT_FALSE(listed.empty());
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
  const Case cases[] = {
      {0, {"net 3", "net 2", "net 1", "net 0"}},
      {-1, {"net 4", "net 2", "net 1", "net 0"}},
      {-4, {"net 4", "net 3", "net 2", "net 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    const std::string signature = "application/x-r" + std::to_string(-c.removed);
    for (int i = 0; i < 5; ++i) Add(signature, "net " + std::to_string(i));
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
      EXPECT_EQ(after[g].file, before[was].file);
      EXPECT_EQ(after[g].created, before[was].created);
    }
    EXPECT_EQ(Find(signature, -4), std::nullopt);
  }
}

TEST_P(NetworkStoreContractTest, RemovingANetworkThatIsNotThereChangesNothing) {
  for (int i = 0; i < 2; ++i) Add("application/x-a", "net " + std::to_string(i));
  for (const int32 generation : {-2, -4, 1}) {
    EXPECT_TRUE(store_->Remove("application/x-a", generation).Is_Not_Found()) << generation;
  }
  EXPECT_TRUE(store_->Remove("application/x-nobody", 0).Is_Not_Found());
  EXPECT_EQ(Text("application/x-a", 0), "net 1");
  EXPECT_EQ(Text("application/x-a", -1), "net 0");
  EXPECT_EQ(List("application/x-a").size(), 2u);
  // Removing every network leaves none, and a learn starts again at generation 0.
  ASSERT_TRUE(store_->Remove("application/x-a", 0).Ok());
  ASSERT_TRUE(store_->Remove("application/x-a", 0).Ok());
  EXPECT_TRUE(List("application/x-a").empty());
  Add("application/x-a", "again");
  EXPECT_EQ(Text("application/x-a", 0), "again");
}

INSTANTIATE_TEST_SUITE_P(Stores, NetworkStoreContractTest,
                         ::testing::Values(StoreKind{"Files", false}, StoreKind{"PostgreSQL", true}),
                         [](const ::testing::TestParamInfo<StoreKind>& info) { return std::string(info.param.name); });

}  // namespace
