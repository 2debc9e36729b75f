// Attribute transactions: all or nothing, invisible to other threads until committed, and file removals
// that wait for the commit.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/attribute_snapshot.h"
#include "platform/attribute_transaction.h"
#include "tests/platform/storage_fixture.h"

namespace storage_test {
namespace {

// These tests run attribute changes inside a BAttributeTransaction and compare what queries,
// attribute reads and the directory itself show before and after it ends. The fixture prepares the
// indexes that the store's queries need, and its helpers replay one learn step on a client's
// files. A transaction ends either through Commit or, when it goes out of scope uncommitted, by
// undoing its changes. Several tests therefore depend on where the object is declared and on which
// thread asks.
class TransactionTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    CreateStoreIndexes();
  }

  // Asks the real directory under root_ rather than the platform's fs_ calls, so it shows whether
  // a file is truly on disk while a removal is still pending.
  bool Exists(const std::string& leaf) const { return access((root_ + "/" + leaf).c_str(), F_OK) == 0; }

  // The store's learn step: age the client's files (removing the one that reaches -5), then tag `fresh`.
  void AgeAndTag(const std::string& signature, const std::string& fresh) {
    // Ageing has to come before tagging: if `fresh` already held generation 0, this query would
    // find it and move it to -1 with the rest.
    for (const std::string& path : StoreQuery(B_LE, 0, signature)) {
      int32 generation = ReadGeneration(path) - 1;
      // With five generations stored, 0 to -3 become -1 to -4, while the file at -4 would reach -5
      // and is removed instead of rewritten.
      if (generation == -5) {
        ASSERT_EQ(B_OK, fs_remove(path.c_str()));
        continue;
      }
      int fd = fs_open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(4, fs_write_attr(fd, kGeneration, B_INT32_TYPE, 0, &generation, 4));
      fs_close(fd);
    }
    int fd = MakeFile(fresh);
    Tag(fd, 0, signature);
    fs_close(fd);
  }

  void SeedFiveGenerations() {
    // The digit in the name is the negated generation: f0 holds 0 and f4 holds -4, the one file
    // the next learn step removes.
    for (int32 g = 0; g >= -4; --g) MakeTagged("/boot/f" + std::to_string(-g), g, "app/X");
  }
};

// A snapshot's reads and queries see the catalogue as it was when they began, whatever another thread commits
// meanwhile, and the thread's own writes are refused until it ends; then everything is seen again.
TEST_F(TransactionTest, ASnapshotReadsOneStateAndRefusesWrites) {
  SeedFiveGenerations();
  {
    BAttributeSnapshot snapshot(device_);
    ASSERT_EQ(B_OK, snapshot.InitCheck());
    EXPECT_EQ(0, ReadGeneration("/boot/f0"));
    std::thread other([&] { AgeAndTag("app/X", "/boot/new"); });
    other.join();
    EXPECT_EQ(0, ReadGeneration("/boot/f0"));
    EXPECT_EQ(-3, ReadGeneration("/boot/f3"));
    EXPECT_EQ(boot_paths({"f0"}), StoreQuery(B_EQ, 0, "app/X"));
    int fd = fs_open("/boot/f1", O_WRONLY);
    ASSERT_GE(fd, 0);
    const int32 moved = 7;
    EXPECT_EQ(B_NOT_ALLOWED, fs_write_attr(fd, kGeneration, B_INT32_TYPE, 0, &moved, 4));
    EXPECT_EQ(B_NOT_ALLOWED, fs_remove_attr(fd, kGeneration));
    fs_close(fd);
    BAttributeSnapshot inner(device_);  // joins the view it is in
    EXPECT_EQ(B_OK, inner.InitCheck());
    BAttributeTransaction transaction(device_);
    EXPECT_EQ(B_NOT_ALLOWED, transaction.InitCheck());
  }
  EXPECT_EQ(-1, ReadGeneration("/boot/f0"));
  EXPECT_EQ(-2, ReadGeneration("/boot/f1"));
  EXPECT_EQ(boot_paths({"new"}), StoreQuery(B_EQ, 0, "app/X"));
  BAttributeSnapshot other_volume(device_ + 1);
  EXPECT_EQ(B_BAD_VALUE, other_volume.InitCheck());
}

TEST_F(TransactionTest, RollbackLeavesNothing) {
  SeedFiveGenerations();
  {
    // The inner block ends without a Commit, so the destructor rolls back before the checks below
    // run.
    BAttributeTransaction transaction(device_);
    ASSERT_EQ(B_OK, transaction.InitCheck());
    AgeAndTag("app/X", "/boot/new");
    EXPECT_TRUE(Exists("f4"));  // removal waits for the commit
  }
  for (int32 g = 0; g >= -4; --g) EXPECT_EQ(g, ReadGeneration("/boot/f" + std::to_string(-g)));
  EXPECT_TRUE(Exists("f4"));
  EXPECT_EQ(boot_paths({"f0"}), StoreQuery(B_EQ, 0, "app/X"));
  int fd = fs_open("/boot/new", O_RDONLY);
  attr_info info{};
  EXPECT_EQ(B_ENTRY_NOT_FOUND, fs_stat_attr(fd, kGeneration, &info));
  fs_close(fd);
}

TEST_F(TransactionTest, CommitAppliesEverythingAndThenUnlinks) {
  SeedFiveGenerations();
  BAttributeTransaction transaction(device_);
  ASSERT_EQ(B_OK, transaction.InitCheck());
  AgeAndTag("app/X", "/boot/new");
  ASSERT_EQ(B_OK, transaction.Commit());
  // A commit ends the transaction although the object is still in scope, so a second Commit is
  // refused rather than repeated.
  EXPECT_EQ(B_NO_INIT, transaction.InitCheck());
  EXPECT_EQ(B_NO_INIT, transaction.Commit());
  EXPECT_FALSE(Exists("f4"));
  EXPECT_EQ(boot_paths({"new"}), StoreQuery(B_EQ, 0, "app/X"));
  // f0 to f3 now hold -1 to -4; with the new file at 0 that makes the five counted below.
  for (int32 g = 0; g >= -3; --g) EXPECT_EQ(g - 1, ReadGeneration("/boot/f" + std::to_string(-g)));
  EXPECT_EQ(5u, StoreQuery(B_LE, 0, "app/X").size());
}

// A commit that does not wait for the disk is the same commit for everyone else: seen by other threads once
// made, kept when the connection that made it closes (its thread ends), and all or nothing; the thread's next
// transaction, synced, builds on it.
TEST_F(TransactionTest, AnUnsyncedCommitIsACommitForEveryReader) {
  SeedFiveGenerations();
  std::thread learn([&] {
    {
      BAttributeTransaction dropped(device_, B_COMMIT_UNSYNCED);
      ASSERT_EQ(B_OK, dropped.InitCheck());
      AgeAndTag("app/X", "/boot/dropped");
    }
    BAttributeTransaction transaction(device_, B_COMMIT_UNSYNCED);
    ASSERT_EQ(B_OK, transaction.InitCheck());
    AgeAndTag("app/X", "/boot/new");
    ASSERT_EQ(B_OK, transaction.Commit());
    EXPECT_FALSE(Exists("f4"));
  });
  learn.join();  // its connection to the catalogue closes with it
  EXPECT_EQ(boot_paths({"new"}), StoreQuery(B_EQ, 0, "app/X"));
  for (int32 g = 0; g >= -3; --g) EXPECT_EQ(g - 1, ReadGeneration("/boot/f" + std::to_string(-g)));
  int fd = fs_open("/boot/dropped", O_RDONLY);
  attr_info info{};
  EXPECT_EQ(B_ENTRY_NOT_FOUND, fs_stat_attr(fd, kGeneration, &info));
  fs_close(fd);
  BAttributeTransaction synced(device_);
  ASSERT_EQ(B_OK, synced.InitCheck());
  AgeAndTag("app/X", "/boot/newer");
  ASSERT_EQ(B_OK, synced.Commit());
  EXPECT_EQ(boot_paths({"newer"}), StoreQuery(B_EQ, 0, "app/X"));
  EXPECT_EQ(-1, ReadGeneration("/boot/new"));
}

TEST_F(TransactionTest, OtherThreadsSeeBeforeOrAfterOnly) {
  SeedFiveGenerations();
  auto generation_zero_elsewhere = [this] {
    std::vector<std::string> found;
    // The query needs a thread of its own because the transaction's thread sees its uncommitted
    // changes. The join comes before `found` is read.
    std::thread reader([&] { found = StoreQuery(B_EQ, 0, "app/X"); });
    reader.join();
    return found;
  };
  BAttributeTransaction transaction(device_);
  ASSERT_EQ(B_OK, transaction.InitCheck());
  AgeAndTag("app/X", "/boot/new");
  EXPECT_EQ(boot_paths({"new"}), StoreQuery(B_EQ, 0, "app/X"));  // this thread sees its own changes
  EXPECT_EQ(boot_paths({"f0"}), generation_zero_elsewhere());
  ASSERT_EQ(B_OK, transaction.Commit());
  EXPECT_EQ(boot_paths({"new"}), generation_zero_elsewhere());
}

TEST_F(TransactionTest, ConcurrentReaderAlwaysFindsExactlyOneGenerationZero) {
  constexpr int kRounds = 40;
  MakeTagged("/boot/net0", 0, "app/X");
  std::atomic<bool> done{false};
  std::atomic<int> queries{0};
  std::vector<size_t> wrong;  // counts found by queries that did not find exactly one
  std::thread reader([&] {
    // At least one query after the last round, whatever the interleaving.
    for (bool last = false; !last;) {
      // The flag is read before the query, so a reader that sees it set still queries once more,
      // after the final commit.
      last = done.load();
      status_t status;
      std::vector<std::string> found = StoreQuery(B_EQ, 0, "app/X", &status);
      // 1000 stands for a query that failed outright, to tell it from a wrong count. Only the
      // reader writes `wrong`, and it is read after the join, so it needs no lock.
      if (status != B_OK || found.size() != 1) wrong.push_back(status != B_OK ? 1000 : found.size());
      ++queries;
    }
  });
  for (int round = 1; round <= kRounds; ++round) {
    std::string fresh = "/boot/net" + std::to_string(round);
    int fd = MakeFile(fresh);  // made before the transaction, untagged: no query finds it yet
    fs_close(fd);
    // Declared inside the loop so that each round's transaction is gone before the next one
    // starts; a nested one would be refused.
    BAttributeTransaction transaction(device_);
    ASSERT_EQ(B_OK, transaction.InitCheck());
    for (const std::string& path : StoreQuery(B_LE, 0, "app/X")) {
      int32 generation = ReadGeneration(path) - 1;  // kept below -4: this test is about visibility
      int older = fs_open(path.c_str(), O_WRONLY);
      ASSERT_EQ(4, fs_write_attr(older, kGeneration, B_INT32_TYPE, 0, &generation, 4));
      fs_close(older);
    }
    fd = fs_open(fresh.c_str(), O_WRONLY);
    Tag(fd, 0, "app/X");
    fs_close(fd);
    ASSERT_EQ(B_OK, transaction.Commit());
  }
  done = true;
  reader.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << queries.load() << " queries, first found "
                             << (wrong.empty() ? 0 : wrong[0]);
  // net0 is aged once in each round, so after 40 rounds it stands at -40.
  EXPECT_EQ(-kRounds, ReadGeneration("/boot/net0"));
}

TEST_F(TransactionTest, RemovalSparesAFileMadeAtThePathBeforeTheCommit) {
  MakeTagged("/boot/x", 0, "app/X");
  BAttributeTransaction transaction(device_);
  ASSERT_EQ(B_OK, fs_remove("/boot/x"));
  // The file is replaced with direct system calls while its removal is pending. A commit that
  // unlinked whatever lies at the path would delete the newcomer and fail the last check.
  ASSERT_EQ(0, ::unlink((root_ + "/x").c_str()));
  int fd = ::open((root_ + "/x").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(B_OK, transaction.Commit());
  EXPECT_TRUE(Exists("x"));
}

TEST_F(TransactionTest, Refusals) {
  BAttributeTransaction wrong_device(device_ + 1);
  EXPECT_EQ(B_BAD_VALUE, wrong_device.InitCheck());
  EXPECT_EQ(B_BAD_VALUE, wrong_device.Commit());

  MakeTagged("/boot/a", 0, "app/X");
  // The refused object above is still in scope, yet it does not keep this transaction from
  // starting.
  BAttributeTransaction transaction(device_);
  ASSERT_EQ(B_OK, transaction.InitCheck());
  BAttributeTransaction nested(device_);
  EXPECT_EQ(B_NOT_ALLOWED, nested.InitCheck());
  // A rename is refused while the transaction is open and leaves the file in place; the same call
  // succeeds after the commit.
  EXPECT_EQ(B_NOT_ALLOWED, fs_rename("/boot/a", "/boot/b"));
  EXPECT_TRUE(Exists("a"));
  ASSERT_EQ(B_OK, transaction.Commit());
  EXPECT_EQ(B_OK, fs_rename("/boot/a", "/boot/b"));
}

}  // namespace
}  // namespace storage_test
