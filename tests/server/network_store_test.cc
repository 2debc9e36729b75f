// The file network store on a scratch boot volume, without a bus: naming, atomic saves, generations and their
// sidecars, aging that fails whole, and what start-up does with leftovers. The behaviour every store shares
// is in tests/store.
#include "server/store/network_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_attr.h"
#include "platform/volume.h"
#include "server/base/status.h"
#include "server/store/file_network_store.h"
#include "server/store/network_tags.h"
#include "server/store/removal_record.h"
#include "server/store/settings_directory.h"
#include "server/store/signature_records.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint32 kStamp = 1700000000;

TEST(StatusTest, CodesTextsAndTheLogForm) {
  EXPECT_TRUE(Status().Ok());
  EXPECT_EQ(Status::OK().To_String(), "OK");
  EXPECT_TRUE(Status::From_Kit(Status::Code::kIOError, B_OK, "ignored").Ok());
  const Status refused = Status::From_Kit(Status::Code::kNotStored, B_NOT_ALLOWED, "the file could not be renamed");
  EXPECT_TRUE(refused.Is_Not_Stored());
  EXPECT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Text().rfind("the file could not be renamed: ", 0), 0u) << refused.Text();
  EXPECT_GT(refused.Text().size(), std::string("the file could not be renamed: ").size());
  EXPECT_EQ(Status::Not_Found("no network").To_String(), "not found: no network");
  EXPECT_EQ(Status::Volume_Refused("").To_String(), "volume refused");
}

// The file store's own behaviour.
class NetworkStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(set_boot_volume_root(root_.path().c_str()), B_OK);
    ASSERT_TRUE(store_.Prepare(nullptr).Ok());
  }

  std::string Real(const std::string& leaf) const { return root_.path() + "/home/config/settings/cogniflux/" + leaf; }

  // The leaf names in the settings directory, sorted, without the sidecars (or only the sidecars).
  std::vector<std::string> Names(bool sidecars = false) const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(Real("").c_str())) {
      while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && Is_Tags_Leaf(name, nullptr) == sidecars) names.push_back(name);
      }
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::optional<int32> Generation(const std::string& leaf) {
    const int fd = fs_open(Store_Path(leaf).c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    int32 generation = 0;
    const ssize_t read = fs_read_attr(fd, attribute1, B_INT32_TYPE, 0, &generation, sizeof generation);
    fs_close(fd);
    if (read != ssize_t(sizeof generation)) return std::nullopt;
    return generation;
  }

  std::string Save(const std::string& content, uint32 stamp = kStamp) {
    std::string leaf;
    EXPECT_TRUE(store_.Save_File(stamp, content, &leaf).Ok());
    return leaf;
  }

  // Adds a network for `signature`; returns its leaf name.
  std::string Learn(const char* signature, const std::string& content, uint32 stamp = kStamp) {
    std::string leaf;
    const Status added = store_.Add(signature, stamp, content, &leaf);
    EXPECT_TRUE(added.Ok()) << added.To_String();
    return leaf;
  }

  // The "/boot/..." path of the network of `signature` with `generation`.
  std::optional<std::string> Find(const char* signature, int32 generation) {
    StoredNetwork found;
    if (!store_.Find(signature, generation, &found).Ok()) return std::nullopt;
    return found.name;
  }

  StoreReconciliation Start_Again() {
    StoreReconciliation done;
    EXPECT_TRUE(store_.Prepare(&done).Ok());
    return done;
  }

  test_support::TempDir root_;
  FileNetworkStore store_;
};

TEST_F(NetworkStoreTest, TheLargestLineageIsKeptInTheSidecarAndComesBackWithTheTags) {
  // Annotations at their bounds, of bytes the JSON must escape, and a full curve.
  NetworkLineage lineage;
  lineage.annotations.emplace();
  for (size_t i = 0; i < kMaxAnnotations; ++i) {
    const std::string key = "k" + std::to_string(i) + "=";
    lineage.annotations->push_back(key + std::string(kMaxAnnotationBytes - key.size(), '\x01'));
  }
  lineage.curve.emplace();
  for (int32 pass = 1; pass <= int32(kMaxCurvePoints); ++pass) lineage.curve->push_back({pass, pass, 1.0 / pass});
  std::string leaf;
  ASSERT_TRUE(store_.Add("application/x-a", kStamp, "text", lineage, &leaf).Ok());
  // The tags are lost (as after a catalogue rebuilt from the files): start-up writes them again.
  const int fd = fs_open(Store_Path(leaf).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fs_remove_attr(fd, attribute1), B_OK);
  ASSERT_EQ(fs_remove_attr(fd, "CFLUX:Curve"), B_OK);
  fs_close(fd);
  const StoreReconciliation done = Start_Again();
  EXPECT_TRUE(done.problems.empty());
  std::vector<StoredNetworkInfo> listed;
  ASSERT_TRUE(store_.List("application/x-a", &listed).Ok());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].file, leaf);
  EXPECT_EQ(listed[0].lineage, lineage);
}

TEST_F(NetworkStoreTest, NamesFilesAfterTheStampWithASuffixOnlyWhenTaken) {
  EXPECT_EQ(Save("a"), "1700000000");
  EXPECT_EQ(Save("b"), "1700000000-1");
  EXPECT_EQ(Save("c"), "1700000000-2");
  EXPECT_EQ(Save("d", kStamp + 1), "1700000001");
  EXPECT_EQ(Names(), (std::vector<std::string>{"1700000000", "1700000000-1", "1700000000-2", "1700000001"}));
  EXPECT_EQ(test_support::ReadWholeFile(Real("1700000000")), "a");
  EXPECT_EQ(test_support::ReadWholeFile(Real("1700000000-2")), "c");
  struct stat st;
  ASSERT_EQ(stat(Real("1700000000").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0664u & ~0022u);
}

TEST_F(NetworkStoreTest, ConcurrentSavesInOneSecondGetDistinctFiles) {
  std::vector<std::thread> threads;
  std::vector<std::string> leaves(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, &leaves, i] { leaves[size_t(i)] = Save("network " + std::to_string(i)); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(leaves.begin(), leaves.end()).size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(test_support::ReadWholeFile(Real(leaves[size_t(i)])), "network " + std::to_string(i));
  }
  EXPECT_EQ(Names().size(), 8u);  // no temporary file left
}

TEST_F(NetworkStoreTest, SixLearnsKeepFiveGenerationsAndDropTheFirst) {
  std::vector<std::string> leaves;
  for (int i = 0; i < 6; ++i) leaves.push_back(Learn("application/x-a", "net " + std::to_string(i)));
  const std::vector<std::string> names = Names();
  EXPECT_EQ(names.size(), 5u);
  EXPECT_EQ(std::count(names.begin(), names.end(), leaves[0]), 0);
  // Each kept network has its sidecar, the dropped one's went with it, and the creation times are in order.
  std::vector<std::string> sidecars;
  for (const std::string& name : names) sidecars.push_back(Tags_Leaf(name));
  EXPECT_EQ(Names(/*sidecars=*/true), sidecars);
  int64 previous = 0;
  for (int i = 1; i < 6; ++i) {
    NetworkTags tags;
    ASSERT_TRUE(Read_Tags_File(leaves[size_t(i)], &tags).Ok());
    EXPECT_EQ(tags.signature, "application/x-a");
    EXPECT_GT(tags.created, previous);
    previous = tags.created;
  }
  for (int i = 1; i < 6; ++i) EXPECT_EQ(Generation(leaves[size_t(i)]), i - 5) << leaves[size_t(i)];
  for (int32 g = 0; g >= -4; --g) EXPECT_EQ(Find("application/x-a", g), Store_Path(leaves[size_t(5 + g)])) << g;
  EXPECT_EQ(Find("application/x-a", 1), std::nullopt);
  EXPECT_EQ(Find("application/x-a", -5), std::nullopt);
}

TEST_F(NetworkStoreTest, SignaturesAreExactAndOtherClientsAreLeftAlone) {
  const std::string other = Learn("application/x-b", "b");
  Learn("application/x-a", "a1");
  Learn("application/x-a", "a2");
  EXPECT_EQ(Generation(other), 0);
  EXPECT_EQ(Find("application/x-b", 0), Store_Path(other));
}

TEST_F(NetworkStoreTest, AFileBelowTheOldestGenerationIsDecrementedAndKept) {
  const std::string old = Learn("application/x-a", "old");
  {
    const int fd = fs_open(Store_Path(old).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const int32 below = -7;
    ASSERT_EQ(fs_write_attr(fd, attribute1, B_INT32_TYPE, 0, &below, sizeof below), ssize_t(sizeof below));
    fs_close(fd);
  }
  Learn("application/x-a", "new");
  EXPECT_EQ(Generation(old), -8);
}

TEST_F(NetworkStoreTest, ConcurrentLearnsOfOneClientNeverShareAGeneration) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([this, i] { Learn("application/x-a", "n" + std::to_string(i)); });
  }
  for (std::thread& t : threads) t.join();
  std::multiset<int32> generations;
  for (const std::string& name : Names()) generations.insert(Generation(name).value_or(99));
  EXPECT_EQ(generations, (std::multiset<int32>{0, -1, -2, -3, -4}));
}

// What a think loads from: the host path of the file, and an id that follows the file's content.
TEST_F(NetworkStoreTest, FindGivesTheHostPathAndAnIdThatFollowsTheFile) {
  const std::string leaf = Learn("application/x-a", "text");
  StoredNetwork found;
  ASSERT_TRUE(store_.Find("application/x-a", 0, &found).Ok());
  EXPECT_EQ(found.name, Store_Path(leaf));
  EXPECT_EQ(found.path, Real(leaf));
  NetworkTags tags;
  ASSERT_TRUE(Read_Tags_File(leaf, &tags).Ok());
  EXPECT_EQ(found.id.created, tags.created);
  EXPECT_EQ(found.id.size, 4);
  // An edit in place of the same size is a change of the stored network.
  const timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 60, 0}};
  std::ofstream(Real(leaf)) << "TEXT";
  ASSERT_EQ(utimensat(AT_FDCWD, Real(leaf).c_str(), later, 0), 0);
  StoredNetwork edited;
  ASSERT_TRUE(store_.Find("application/x-a", 0, &edited).Ok());
  EXPECT_EQ(edited.id.inode, found.id.inode);
  EXPECT_NE(edited.id, found.id);
}

// Sets a file's modification time `seconds` into the past.
void Age(const std::string& real_path, time_t seconds) {
  const time_t then = time(nullptr) - seconds;
  const timeval times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(utimes(real_path.c_str(), times), 0);
}

// The process id of a process that has ended.
pid_t Ended_Process() {
  test_support::ChildProcess child;
  EXPECT_TRUE(child.Start("/bin/true", {}));
  EXPECT_TRUE(child.Wait(std::chrono::seconds(30)).exited);
  return child.Pid();
}

// Start-up removes only the temporaries of saves whose process is gone; an old network file it cannot place
// goes into lost+found, and a young one may be another server's save in progress.
TEST_F(NetworkStoreTest, StartUpRemovesDeadTemporariesAndMovesUnplaceableFilesAside) {
  const std::string kept = Learn("application/x-a", "kept");
  Age(Real(kept), 3600);
  const std::string dead_save = std::string(kSavingPrefix) + std::to_string(Ended_Process()) + "-0";
  const std::string live_save = std::string(kSavingPrefix) + std::to_string(getppid()) + "-3";
  std::ofstream(Real(dead_save)) << "half a netw";
  std::ofstream(Real(live_save)) << "being written by another server";
  std::ofstream(Real("1600000000")) << "saved, never tagged";
  Age(Real("1600000000"), 3600);
  std::ofstream(Real("1600000001")) << "saved a moment ago, about to be tagged";
  std::ofstream(Real("1600000002.cfx-tags")) << "cogniflux-tags 1\nsignature x\ncreated 1\n";
  Age(Real("1600000002.cfx-tags"), 3600);
  std::ofstream(Real("notes.txt")) << "not ours";
  Age(Real("notes.txt"), 3600);
  const StoreReconciliation done = Start_Again();
  EXPECT_EQ(done.temporaries_removed, 1);
  EXPECT_EQ(done.lost_and_found.size(), 2u);
  // The young one is named too, with why it is left.
  ASSERT_EQ(done.unplaced.size(), 1u);
  EXPECT_EQ(done.unplaced[0].rfind("1600000001 is not placed: it has no sidecar and no tags", 0), 0u)
      << done.unplaced[0];
  EXPECT_NE(done.unplaced[0].find("another server's save in progress"), std::string::npos) << done.unplaced[0];
  std::vector<std::string> expected = {kept, "1600000001", "lost+found", "notes.txt", live_save};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(), expected);
  EXPECT_EQ(test_support::ReadWholeFile(Real("lost+found/1600000000")), "saved, never tagged");
  EXPECT_EQ(test_support::ReadWholeFile(Real("lost+found/1600000002.cfx-tags")),
            "cogniflux-tags 1\nsignature x\ncreated 1\n");
  EXPECT_EQ(Generation(kept), 0);
}

TEST_F(NetworkStoreTest, AFailedUpdateChangesNothing) {
  const std::string first = Learn("application/x-a", "first");
  // A file that does not exist cannot be tagged: the aging of `first` must be rolled back.
  const Status refused = store_.Add_File("application/x-a", "1700009999");
  EXPECT_TRUE(refused.Is_Not_Stored()) << refused.To_String();
  EXPECT_FALSE(refused.Text().empty());
  EXPECT_EQ(Generation(first), 0);
  EXPECT_EQ(Find("application/x-a", 0), Store_Path(first));
}

// The states a stop of the server (a kill, a power cut) can leave a store update in, made by hand from a store
// of five networks of one client, and what the next start-up makes of each: a removal whose catalogue change
// committed is finished, one that did not commit leaves the network where it was, and no network that a
// think could still be answered with is removed.
class CutShortRemovalTest : public NetworkStoreTest {
 public:
  using NetworkStoreTest::Learn;
  using NetworkStoreTest::store_;

  void SetUp() override {
    NetworkStoreTest::SetUp();
    for (int i = 0; i < 5; ++i) leaves_.push_back(Learn("application/x-a", "net " + std::to_string(i)));
  }
  // Runs `update` and puts back the file `leaf` and its sidecar as they were before it, the very inode, as a
  // stop after the update's commit and before the file's unlink leaves them, with the removal record.
  void Undo_The_Unlink(const std::string& leaf, RemovalKind kind, const std::function<void()>& update) {
    const std::string kept = root_.path() + "/kept-inode";
    ASSERT_EQ(link(Real(leaf).c_str(), kept.c_str()), 0);
    const std::string sidecar = test_support::ReadWholeFile(Real(Tags_Leaf(leaf)));
    update();
    ASSERT_NE(access(Real(leaf).c_str(), F_OK), 0) << "the update did not remove " << leaf;
    ASSERT_EQ(rename(kept.c_str(), Real(leaf).c_str()), 0);
    std::ofstream(Real(Tags_Leaf(leaf))) << sidecar;
    ASSERT_EQ(Write_Removal_Record(leaf, kind), B_OK);
  }
  // A sixth network as a learn leaves it when stopped before its commit: saved, with its sidecar or not yet.
  void Save_A_Sixth(bool with_sidecar) {
    std::string leaf;
    ASSERT_TRUE(store_.Save_File(kStamp, "net 5", &leaf).Ok());
    if (with_sidecar) {
      ASSERT_EQ(Write_Tags_File(leaf, NetworkTags{"application/x-a", INT64_MAX / 2}), B_OK);
    }
    leaves_.push_back(leaf);
  }

  std::vector<std::string> leaves_;  // oldest first; the sixth, when one is made, last
};

struct CutShortRemoval {
  const char* name;
  std::function<void(CutShortRemovalTest&)> cut;
  std::vector<size_t> kept;  // the networks holding generations 0, -1, ... afterwards (indexes into leaves_)
  std::vector<size_t> gone;  // the networks removed with their sidecars and records
};

void PrintTo(const CutShortRemoval& row, std::ostream* out) { *out << row.name; }

class CutShortRemovalCaseTest : public CutShortRemovalTest, public ::testing::WithParamInterface<CutShortRemoval> {};

const CutShortRemoval kCutShortRemovals[] = {
    {"AgingStoppedAfterItsCommit",
     [](CutShortRemovalTest& t) {
       t.Undo_The_Unlink(t.leaves_[0], RemovalKind::kExpired,
                         [&t] { t.leaves_.push_back(t.Learn("application/x-a", "net 5")); });
     },
     {5, 4, 3, 2, 1}, {0}},
    {"AgingStoppedBeforeItsCommit",
     [](CutShortRemovalTest& t) {
       ASSERT_EQ(Write_Removal_Record(t.leaves_[0], RemovalKind::kExpired), B_OK);
       t.Save_A_Sixth(/*with_sidecar=*/true);
     },
     {5, 4, 3, 2, 1}, {0}},
    {"AgingStoppedBeforeTheNewSidecar",
     [](CutShortRemovalTest& t) {
       ASSERT_EQ(Write_Removal_Record(t.leaves_[0], RemovalKind::kExpired), B_OK);
       t.Save_A_Sixth(/*with_sidecar=*/false);
     },
     {4, 3, 2, 1, 0}, {}},
    {"RemovalStoppedAfterItsCommit",
     [](CutShortRemovalTest& t) {
       t.Undo_The_Unlink(t.leaves_[2], RemovalKind::kRemoved,
                         [&t] { ASSERT_TRUE(t.store_.Remove("application/x-a", -2).Ok()); });
     },
     {4, 3, 1, 0}, {2}},
    {"RemovalStoppedBeforeItsCommit",
     [](CutShortRemovalTest& t) { ASSERT_EQ(Write_Removal_Record(t.leaves_[2], RemovalKind::kRemoved), B_OK); },
     {4, 3, 2, 1, 0}, {}},
};

TEST_P(CutShortRemovalCaseTest, TheNextStartFinishesTheRemovalOnlyWhereItCommitted) {
  const CutShortRemoval& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(row.cut(*this));
  const StoreReconciliation done = Start_Again();
  EXPECT_EQ(done.removals_finished, int32(row.gone.size()));
  EXPECT_TRUE(done.lost_and_found.empty()) << done.lost_and_found.front();
  for (size_t g = 0; g < row.kept.size(); ++g) {
    EXPECT_EQ(Find("application/x-a", -int32(g)), Store_Path(leaves_[row.kept[g]])) << "generation -" << g;
  }
  EXPECT_EQ(Find("application/x-a", -int32(row.kept.size())), std::nullopt);
  for (size_t gone : row.gone) {
    for (const std::string& name : {leaves_[gone], Tags_Leaf(leaves_[gone]), Removal_Leaf(leaves_[gone])}) {
      EXPECT_NE(access(Real(name).c_str(), F_OK), 0) << name << " is left";
    }
  }
  for (size_t i = 0; i < leaves_.size(); ++i) {
    if (std::find(row.gone.begin(), row.gone.end(), i) != row.gone.end()) continue;
    EXPECT_EQ(access(Real(leaves_[i]).c_str(), F_OK), 0) << leaves_[i] << " was removed";
  }
  for (const std::string& name : Names()) EXPECT_FALSE(Is_Removal_Leaf(name, nullptr)) << name << " is left";
}

INSTANTIATE_TEST_SUITE_P(States, CutShortRemovalCaseTest, ::testing::ValuesIn(kCutShortRemovals),
                         [](const ::testing::TestParamInfo<CutShortRemoval>& info) {
                           return std::string(info.param.name);
                         });

TEST(NetworkTagsTest, EverySignatureByteComesBackAndUnknownKeysAreSkipped) {
  std::string every_byte;
  for (int b = 1; b <= 255; ++b) every_byte.push_back(char(b));
  const NetworkTags tags{every_byte, -1234567890123456789};
  const std::string text = Format_Tags(tags);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << "one line per key";
  NetworkTags read;
  Status parsed = Parse_Tags(text + "lineage 1797950432 1797950400\n", &read);
  ASSERT_TRUE(parsed.Ok()) << parsed.To_String();
  EXPECT_EQ(read.signature, every_byte);
  EXPECT_EQ(read.created, tags.created);
  parsed = Parse_Tags("cogniflux-tags 2\ncreated 5\nsignature a%25b\n", &read);
  ASSERT_TRUE(parsed.Ok()) << parsed.To_String();
  EXPECT_EQ(read.signature, "a%b");
}

TEST(NetworkTagsTest, MalformedTagsAreRefusedWithAReason) {
  const char* const bad[] = {
      "",                                                        // empty
      "cogniflux-tags x\nsignature a\ncreated 1\n",             // no version
      "other 1\nsignature a\ncreated 1\n",                      // not ours
      "cogniflux-tags 1\ncreated 1\n",                          // no signature
      "cogniflux-tags 1\nsignature a\n",                        // no creation time
      "cogniflux-tags 1\nsignature a\ncreated 1x\n",            // not a number
      "cogniflux-tags 1\nsignature a\ncreated 99999999999999999999\n",  // out of range
      "cogniflux-tags 1\nsignature a%4\ncreated 1\n",           // cut escape
      "cogniflux-tags 1\nsignature a%zz\ncreated 1\n",          // not hexadecimal
      "cogniflux-tags 1\nsignature a%00\ncreated 1\n",          // NUL
      "cogniflux-tags 1\nsignature a\nsignature b\ncreated 1\n",  // repeated
  };
  for (const char* text : bad) {
    NetworkTags tags;
    const Status parsed = Parse_Tags(text, &tags);
    EXPECT_TRUE(parsed.Is_Corruption()) << text;
    EXPECT_FALSE(parsed.Text().empty()) << text;
  }
}

// A caller tells a network without a sidecar (an earlier version's) from one whose sidecar is damaged.
TEST_F(NetworkStoreTest, ReadingASidecarTellsNoneFromDamaged) {
  NetworkTags tags;
  const Status none = Read_Tags_File("1700000000", &tags);
  EXPECT_TRUE(none.Is_Not_Found()) << none.To_String();
  std::ofstream(Real(Tags_Leaf("1700000000"))) << "cogniflux-tags 1\nsignature a\n";
  const Status damaged = Read_Tags_File("1700000000", &tags);
  EXPECT_TRUE(damaged.Is_Corruption()) << damaged.To_String();
  EXPECT_EQ(damaged.Text(), "there is no creation time");
  std::ofstream(Real(Tags_Leaf("1700000000"))) << std::string(1 << 20, 'x');
  EXPECT_TRUE(Read_Tags_File("1700000000", &tags).Is_Corruption());
}

// Two files claiming one generation (a change behind the store's back): the think is answered from neither,
// and told which files claim it.
TEST_F(NetworkStoreTest, AGenerationClaimedTwiceIsServedFromNeitherFile) {
  const std::string older = Learn("application/x-a", "older");
  const std::string newer = Learn("application/x-a", "newer");
  const int fd = fs_open(Store_Path(older).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const int32 zero = 0;
  ASSERT_EQ(fs_write_attr(fd, attribute1, B_INT32_TYPE, 0, &zero, sizeof zero), ssize_t(sizeof zero));
  fs_close(fd);
  StoredNetwork found;
  const Status refused = store_.Find("application/x-a", 0, &found);
  EXPECT_TRUE(refused.Is_Corruption()) << refused.To_String();
  EXPECT_NE(refused.Text().find("generation 0 is claimed by 2 files"), std::string::npos) << refused.Text();
  EXPECT_NE(refused.Text().find(older), std::string::npos) << refused.Text();
  EXPECT_NE(refused.Text().find(newer), std::string::npos) << refused.Text();
  std::string text;
  NetworkLineage lineage;
  EXPECT_TRUE(store_.Export("application/x-a", 0, &text, &lineage).Is_Corruption());
  // And start-up ranks them again by their sidecars.
  StoreReconciliation done = Start_Again();
  EXPECT_EQ(done.conflicts.size(), 1u);
  EXPECT_EQ(done.retagged["application/x-a"], 1);
  EXPECT_EQ(Generation(newer), 0);
  EXPECT_EQ(Generation(older), -1);
  EXPECT_EQ(Find("application/x-a", 0), Store_Path(newer));
  EXPECT_EQ(Find("application/x-a", -1), Store_Path(older));
}

// An unreadable sidecar of an old network file goes into lost+found; its network keeps its place by its
// tags and gets a sidecar made from them. Beside a young network file it is left alone, whatever its own
// age (the network file tells whether a save may be in progress), reported, and not served.
TEST_F(NetworkStoreTest, AnUnreadableSidecarIsSetAsideAndMadeAgainFromTheTags) {
  const std::string first = Learn("application/x-a", "first");
  const std::string second = Learn("application/x-a", "second");
  ASSERT_EQ(Remove_Tags_File(first), B_OK);
  std::ofstream(Real(Tags_Leaf(first))) << "garbage";
  Age(Real(Tags_Leaf(first)), 3600);
  StoreReconciliation done = Start_Again();
  EXPECT_TRUE(done.lost_and_found.empty()) << "the sidecar of a young network file was moved";
  EXPECT_EQ(test_support::ReadWholeFile(Real(Tags_Leaf(first))), "garbage");
  ASSERT_EQ(done.unplaced.size(), 1u);
  EXPECT_EQ(done.unplaced[0].rfind(first + " keeps generation -1", 0), 0u) << done.unplaced[0];
  StoredNetwork found;
  EXPECT_TRUE(store_.Find("application/x-a", -1, &found).Is_Corruption());
  EXPECT_EQ(Find("application/x-a", 0), Store_Path(second));

  Age(Real(first), 3600);
  done = Start_Again();
  ASSERT_EQ(done.lost_and_found.size(), 1u);
  EXPECT_EQ(test_support::ReadWholeFile(Real("lost+found/" + Tags_Leaf(first))), "garbage");
  EXPECT_EQ(done.sidecars_written, 1);
  NetworkTags first_tags, second_tags;
  ASSERT_TRUE(Read_Tags_File(first, &first_tags).Ok());
  ASSERT_TRUE(Read_Tags_File(second, &second_tags).Ok());
  EXPECT_EQ(first_tags.signature, "application/x-a");
  EXPECT_LT(first_tags.created, second_tags.created) << "the made-up creation time must keep the order";
  EXPECT_EQ(Generation(second), 0);
  EXPECT_EQ(Generation(first), -1);
}

// A record of names that does not read stops the signature's updates (aging around it could drop a named
// network) and is set aside at the next start, the networks kept as they are.
TEST_F(NetworkStoreTest, ADamagedSignatureRecordIsSetAsideAtStartUp) {
  const std::string named = Learn("application/x-a", "named");
  Learn("application/x-a", "newer");
  ASSERT_TRUE(store_.Set_Name("application/x-a", "golden", NetworkReference::By_Generation(-1), nullptr).Ok());
  const std::string record = Real(Signature_Record_Leaf("application/x-a"));
  std::ofstream(record) << "{\"format\": \"cogniflux-signature 1\", \"signature\": ";  // cut short
  std::string leaf;
  const Status refused = store_.Add("application/x-a", kStamp, "refused", &leaf);
  EXPECT_TRUE(refused.Is_Not_Stored()) << refused.To_String();
  EXPECT_NE(refused.Text().find(Signature_Record_Leaf("application/x-a")), std::string::npos) << refused.Text();
  EXPECT_EQ(Names().size(), 3u);  // the two networks and the records' folder
  const StoreReconciliation done = Start_Again();
  ASSERT_EQ(done.problems.size(), 1u);
  EXPECT_NE(done.problems[0].find("cannot be read"), std::string::npos) << done.problems[0];
  ASSERT_EQ(done.lost_and_found.size(), 1u);
  EXPECT_EQ(done.lost_and_found[0].rfind("lost+found/signature-", 0), 0u) << done.lost_and_found[0];
  EXPECT_NE(access(record.c_str(), F_OK), 0);
  EXPECT_EQ(done.networks_placed, 2);
  SignatureRecord read;
  ASSERT_TRUE(store_.Record("application/x-a", &read).Ok());
  EXPECT_EQ(read, SignatureRecord());
  EXPECT_EQ(Find("application/x-a", -1), Store_Path(named));
  Learn("application/x-a", "learns again");
}

}  // namespace
