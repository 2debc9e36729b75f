// Restore tests: what people do to a data directory behind the server's back (delete or move the
// catalogue, damage it, copy the directory to another file system, restore it from a plain tar archive, edit
// a network file in place, leave stray files, restore an old file, run an earlier version's store), each
// followed by a restart of a real server. The network files and their sidecars are the truth: after the
// restart every generation must answer as before, every file must still be there, and what the server
// could not place must be in lost+found/, never removed.
//
// A stored network is recognised by what it answers: each learn request has its own seed, so each network
// gives its own outputs for the probe input.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "tests/reliability/live_server.h"
#include "tests/server/reply_collector.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace protocol;
using reliability::Describe_Reply;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kClientA = "application/x-vnd.cogniflux-restore-a";
constexpr const char* kClientB = "application/x-vnd.cogniflux-restore-b";
constexpr int32 kLearnsOfA = 6;  // one more than is kept: the first one has expired
constexpr int32 kLearnsOfB = 2;
const reliability::Vectors kProbe = {{0.3, 0.7}};

using Answer = std::vector<double>;
// The answer of each (signature, generation) the store holds.
using Answers = std::map<std::pair<std::string, int32>, Answer>;
// Path below the settings directory -> content.
using Tree = std::map<std::string, std::string>;

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string Read_File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every regular file below `dir`, by its path relative to it, with its content.
void Read_Tree(const std::string& dir, const std::string& prefix, Tree* tree) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    const std::string path = dir + "/" + name;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Read_Tree(path, prefix + name + "/", tree);
    } else {
      (*tree)[prefix + name] = Read_File(path);
    }
  }
  closedir(d);
}

std::string Catalogue(const std::string& data_dir) { return data_dir + "/.cogniflux/catalogue.sqlite3"; }

// The names in the catalogue's folder that begin "catalogue.sqlite3.damaged-".
std::vector<std::string> Set_Aside(const std::string& data_dir) {
  Tree tree;
  Read_Tree(data_dir + "/.cogniflux", "", &tree);
  std::vector<std::string> names;
  for (const auto& [name, content] : tree) {
    if (name.rfind("catalogue.sqlite3.damaged-", 0) == 0 && name.find("-wal") == std::string::npos &&
        name.find("-shm") == std::string::npos) {
      names.push_back(name);
    }
  }
  return names;
}

// Folds the catalogue's journal into it, as a clean shutdown of the last connection does, so that damage
// written into the file is not hidden behind newer copies of its pages in the journal.
void Checkpoint(const std::string& data_dir) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(Catalogue(data_dir).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Overwrites the first 16 bytes (the b-tree page header) of every page but the first with 0xA5.
void Damage_Pages(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << path;
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  const off_t page = 4096;
  ASSERT_GE(st.st_size, 2 * page) << "the catalogue has a single page";
  const std::string garbage(16, char(0xA5));
  for (off_t at = page; at < st.st_size; at += page) {
    ASSERT_EQ(pwrite(fd, garbage.data(), garbage.size(), at), ssize_t(garbage.size()));
  }
  close(fd);
}

// The fixture's parts are public: the fault functions of the table below work on them.
class RestoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    client_a_ = std::make_unique<test_support::ReplyCollector>(kClientA);
    client_b_ = std::make_unique<test_support::ReplyCollector>(kClientB);
    ASSERT_EQ(client_a_->InitCheck(), B_OK);
    ASSERT_EQ(client_b_->InitCheck(), B_OK);
    data_dir_ = work_.File("data");
  }
  void TearDown() override {
    if (server_) server_->Kill();
    client_a_.reset();
    client_b_.reset();
    if (!shm_dir_.empty()) Shell("rm -rf '" + shm_dir_ + "'");
  }

  // Starts a server on data_dir_; the time it took to answer its first message.
  milliseconds Start_Server() {
    const auto start = std::chrono::steady_clock::now();
    server_ = std::make_unique<reliability::LiveServer>(data_dir_);
    std::string error;
    EXPECT_TRUE(server_->Start({}, &error)) << error;
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  }
  void Stop_Server() {
    server_->Stop();
  }

  test_support::ReplyCollector* Client(const std::string& signature) {
    return signature == kClientA ? client_a_.get() : client_b_.get();
  }

  // The next worker reply for `signature`, skipping progress messages.
  std::optional<BMessage> Reply(const std::string& signature) {
    for (auto waited = milliseconds(0); waited < seconds(60); waited += milliseconds(50)) {
      std::optional<BMessage> reply = Client(signature)->Next(0, milliseconds(50));
      if (reply && reply->what == kLearnProgress) continue;
      if (reply) return reply;
      if (!server_->Running()) return std::nullopt;
    }
    return std::nullopt;
  }

  std::string Learn(const std::string& signature, int32 seed) {
    if (reliability::Send(reliability::Small_Learn(signature, "", seed)) != B_OK) return "(send failed)";
    std::optional<BMessage> reply = Reply(signature);
    return reply ? Describe_Reply(*reply) : "(no reply)";
  }

  std::optional<Answer> Think(const std::string& signature, int32 generation, std::string* outcome = nullptr) {
    std::string ignored;
    if (outcome == nullptr) outcome = &ignored;
    if (reliability::Send(reliability::Think_Request(signature, kProbe, "", generation)) != B_OK) {
      *outcome = "(send failed)";
      return std::nullopt;
    }
    std::optional<BMessage> reply = Reply(signature);
    *outcome = reply ? Describe_Reply(*reply) : "(no reply)";
    if (!reply || reply->what != kThinkReply) return std::nullopt;
    Answer answer;
    double value = 0;
    for (int32 i = 0; reply->FindDouble(kIThink, i, &value) == B_OK; ++i) answer.push_back(value);
    return answer;
  }

  // What the store answers for both clients, generation by generation until one is not found; each found
  // generation must be held by exactly one file.
  Answers Stored() {
    Answers answers;
    for (const char* signature : {kClientA, kClientB}) {
      for (int32 g = 0; g > -7; --g) {
        std::vector<std::string> leaves;
        EXPECT_EQ(reliability::Query_Leaves(data_dir_, signature, g, &leaves), B_OK);
        EXPECT_LE(leaves.size(), 1u) << signature << " generation " << g << " is held by several files";
        std::string outcome;
        std::optional<Answer> answer = Think(signature, g, &outcome);
        if (!answer) {
          EXPECT_EQ(outcome, std::string("boko: ") + kErrEntryNotFound) << signature << " generation " << g;
          break;
        }
        answers[{signature, g}] = *answer;
      }
    }
    return answers;
  }

  std::string Settings() const { return reliability::Settings_Dir(data_dir_); }

  // The settings directory's files outside lost+found/.
  Tree Store_Tree() const {
    Tree tree;
    Read_Tree(Settings(), "", &tree);
    for (auto it = tree.begin(); it != tree.end();) {
      it = it->first.rfind("lost+found/", 0) == 0 ? tree.erase(it) : std::next(it);
    }
    return tree;
  }
  Tree Lost_And_Found() const {
    Tree tree;
    Read_Tree(Settings() + "/lost+found", "", &tree);
    return tree;
  }

  // The leaf holding (signature, generation), by the store's query.
  std::string Leaf_Of(const std::string& signature, int32 generation) {
    std::vector<std::string> leaves;
    EXPECT_EQ(reliability::Query_Leaves(data_dir_, signature, generation, &leaves), B_OK);
    return leaves.size() == 1 ? leaves[0] : std::string();
  }

  // The store every case starts from: six learns of A (the first one's file and sidecar copied into
  // backup/ before it expires) and two of B.
  void Fill_Store() {
    Start_Server();
    int32 seed = 1;
    for (int32 i = 0; i < kLearnsOfA; ++i) {
      ASSERT_EQ(Learn(kClientA, seed++), "leok");
      if (i == 0) {
        const std::string leaf = Leaf_Of(kClientA, 0);
        ASSERT_FALSE(leaf.empty());
        ASSERT_TRUE(Shell("mkdir -p '" + backup() + "' && cp -a '" + Settings() + "/" + leaf + "' '" + Settings() +
                        "/" + leaf + ".cfx-tags' '" + backup() + "/'"));
        expired_leaf_ = leaf;
      }
    }
    for (int32 i = 0; i < kLearnsOfB; ++i) ASSERT_EQ(Learn(kClientB, seed++), "leok");
  }
  std::string backup() const { return work_.File("backup"); }

  // Declared first, destroyed last: the server is gone before its directory is.
  test_support::TempDir work_{"cogniflux-restore"};
  test_support::PrivateBus bus_;
  std::unique_ptr<test_support::ReplyCollector> client_a_;
  std::unique_ptr<test_support::ReplyCollector> client_b_;
  std::unique_ptr<reliability::LiveServer> server_;
  std::string data_dir_;
  std::string shm_dir_;       // a copy of the data directory on tmpfs, when a case makes one
  std::string expired_leaf_;  // A's first network, expired from the store, kept in backup/
};

// One way of changing the data directory behind the server's back, and what the server must make of it.
struct RestoreCase {
  const char* name;
  bool stop_first;  // the fault is made on a stopped server (else on the running one, then it is stopped)
  // Makes the fault; the leaves it adds to the settings directory that must end in lost+found/.
  std::function<std::vector<std::string>(RestoreTest&)> fault;
  const char* expected_log;  // a part of the restarted server's log
  bool sidecars_rewritten = false;  // the sidecars are made anew, so only their names must stay
  bool set_aside = false;           // a damaged catalogue must be found set aside
};

void PrintTo(const RestoreCase& row, std::ostream* out) { *out << row.name; }

class RestoreCaseTest : public RestoreTest, public ::testing::WithParamInterface<RestoreCase> {};

std::vector<std::string> Delete_Catalogue(RestoreTest& test) {
  const std::string catalogue = Catalogue(test.data_dir_);
  EXPECT_TRUE(Shell("rm -f '" + catalogue + "' '" + catalogue + "-wal' '" + catalogue + "-shm'"));
  return {};
}

std::vector<std::string> Move_Catalogue_Aside(RestoreTest& test) {
  EXPECT_TRUE(Shell("cd '" + test.data_dir_ + "/.cogniflux' && for f in catalogue.sqlite3*; do mv \"$f\" \"old-$f\"; done"));
  return {};
}

std::vector<std::string> Damage_Catalogue(RestoreTest& test) {
  Checkpoint(test.data_dir_);
  Damage_Pages(Catalogue(test.data_dir_));
  return {};
}

std::vector<std::string> Copy_To_Tmpfs(RestoreTest& test) {
  char pattern[] = "/dev/shm/cogniflux-restore-XXXXXX";
  EXPECT_NE(mkdtemp(pattern), nullptr);
  test.shm_dir_ = pattern;
  EXPECT_TRUE(Shell("cp -a '" + test.data_dir_ + "' '" + test.shm_dir_ + "/data'"));
  test.data_dir_ = test.shm_dir_ + "/data";  // the server starts on the copy
  return {};
}

std::vector<std::string> Restore_From_Tar(RestoreTest& test) {
  const std::string archive = test.work_.File("data.tar");
  EXPECT_TRUE(Shell("tar cf '" + archive + "' -C '" + test.work_.path() + "' data"));
  EXPECT_TRUE(Shell("rm -rf '" + test.data_dir_ + "'"));
  EXPECT_TRUE(Shell("tar xf '" + archive + "' -C '" + test.work_.path() + "'"));
  return {};
}

std::vector<std::string> Edit_In_Place(RestoreTest& test) {
  const std::string leaf = test.Leaf_Of(kClientA, -2);
  EXPECT_FALSE(leaf.empty());
  EXPECT_TRUE(Shell("sed -i 's/0/0/' '" + test.Settings() + "/" + leaf + "'"));
  return {};
}

std::vector<std::string> Stray_Untagged_File(RestoreTest& test) {
  const std::string stray = test.Settings() + "/1600000000";
  EXPECT_TRUE(Shell("cp '" + test.backup() + "/" + test.expired_leaf_ + "' '" + stray + "' && touch -d '1 hour ago' '" +
                  stray + "'"));
  return {"1600000000"};
}

// Under a name of its own: the store reuses the names of expired files, and the test's learns all fall
// within one second.
std::vector<std::string> Restore_An_Expired_File(RestoreTest& test) {
  const std::string from = test.backup() + "/" + test.expired_leaf_;
  const std::string to = test.Settings() + "/1600000001";
  EXPECT_TRUE(Shell("cp -a '" + from + "' '" + to + "' && cp -a '" + from + ".cfx-tags' '" + to + ".cfx-tags'"));
  return {"1600000001", "1600000001.cfx-tags"};
}

std::vector<std::string> Remove_Sidecars(RestoreTest& test) {
  EXPECT_TRUE(Shell("rm '" + test.Settings() + "'/*.cfx-tags"));
  return {};
}

const RestoreCase kCases[] = {
    {"CatalogueDeletedWhileRunning", false, Delete_Catalogue, "there was no catalogue"},
    {"CatalogueMovedAsideWhileStopped", true, Move_Catalogue_Aside, "there was no catalogue"},
    {"CatalogueDamaged", true, Damage_Catalogue, "the catalogue was damaged", false, true},
    {"CopiedToAnotherFileSystem", true, Copy_To_Tmpfs, "re-tagged 5 networks of"},
    {"RestoredFromTar", true, Restore_From_Tar, "re-tagged 5 networks of"},
    {"FileEditedInPlace", true, Edit_In_Place, "re-tagged 1 network of"},
    {"UntaggedFileWithoutSidecar", true, Stray_Untagged_File, "moved into lost+found: 1600000000"},
    {"ExpiredFileRestored", true, Restore_An_Expired_File, "older than the five newest networks"},
    {"StoreOfAnEarlierVersion", true, Remove_Sidecars, "wrote 7 sidecars", true},
};

std::vector<std::string> Keys(const Tree& tree) {
  std::vector<std::string> keys;
  for (const auto& entry : tree) keys.push_back(entry.first);
  return keys;
}

TEST_P(RestoreCaseTest, EveryGenerationAnswersAsBeforeAndNoFileIsLost) {
  const RestoreCase& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(Fill_Store());
  const Answers before = Stored();
  ASSERT_EQ(before.size(), size_t(5 + kLearnsOfB));
  Tree store_before = Store_Tree();
  ASSERT_EQ(store_before.size(), size_t(2 * (5 + kLearnsOfB))) << "a network file or sidecar is missing";

  if (row.stop_first) Stop_Server();
  const std::vector<std::string> stray = row.fault(*this);
  if (!row.stop_first) Stop_Server();
  const milliseconds restart = Start_Server();

  EXPECT_NE(server_->Stderr().find(row.expected_log), std::string::npos) << server_->Stderr();
  EXPECT_EQ(Stored(), before) << server_->Stderr();
  const Tree store_after = Store_Tree();
  if (row.sidecars_rewritten) {
    EXPECT_EQ(Keys(store_after), Keys(store_before));
  } else {
    EXPECT_EQ(store_after, store_before);
  }
  std::vector<std::string> expected_lost = stray;
  std::sort(expected_lost.begin(), expected_lost.end());
  EXPECT_EQ(Keys(Lost_And_Found()), expected_lost);
  if (row.set_aside) {
    const std::vector<std::string> aside = Set_Aside(data_dir_);
    ASSERT_EQ(aside.size(), 1u) << "the damaged catalogue is not found set aside";
  }
  EXPECT_EQ(reliability::Catalogue_Integrity(data_dir_), "ok");
  // The store goes on from the restored state: a learn ages both clients' networks as usual.
  ASSERT_EQ(Learn(kClientA, 100), "leok");
  EXPECT_EQ(Think(kClientA, -1), before.at({kClientA, 0}));
  std::printf("restore figures: %s: %zu networks in %zu files, restart with reconciliation %lld ms\n", row.name,
              before.size(), store_before.size(), static_cast<long long>(restart.count()));
}

INSTANTIATE_TEST_SUITE_P(Faults, RestoreCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RestoreCase>& info) { return std::string(info.param.name); });

// Runs one statement on the catalogue of a data directory, beside the server's own connections.
bool Change_Catalogue(const std::string& data_dir, const char* sql) {
  sqlite3* db = nullptr;
  bool done = sqlite3_open_v2(Catalogue(data_dir).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  sqlite3_busy_timeout(db, 10'000);
  done = done && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK && sqlite3_changes(db) == 1;
  sqlite3_close(db);
  return done;
}

// A way of making one of a client's files impossible to age, and of undoing it. False from Break when it
// cannot be arranged here (the test is then skipped).
struct AgingFault {
  const char* name;
  std::function<bool(RestoreTest&, const std::string& leaf)> Break;
  std::function<void(RestoreTest&, const std::string& leaf)> Mend;
  const char* expected_log;
};

const AgingFault kAgingFaults[] = {
    // chattr +i: not even root may open the file for writing.
    {"ImmutableFile",
     [](RestoreTest& test, const std::string& leaf) {
       return Shell("chattr +i '" + test.Settings() + "/" + leaf + "' 2>/dev/null");
     },
     [](RestoreTest& test, const std::string& leaf) { Shell("chattr -i '" + test.Settings() + "/" + leaf + "'"); },
     "cannot be opened for aging"},
    // The catalogue row of its generation cut to two bytes: the query still finds it, no read can give it.
    {"UnreadableGeneration",
     [](RestoreTest& test, const std::string&) {
       return Change_Catalogue(test.data_dir_,
                               "UPDATE attributes SET data = x'FFFF' WHERE name = 'CFLUX:Generation' AND value = -1");
     },
     [](RestoreTest& test, const std::string&) {
       EXPECT_TRUE(Change_Catalogue(
           test.data_dir_, "UPDATE attributes SET data = x'FFFFFFFF' WHERE name = 'CFLUX:Generation' AND value = -1"));
     },
     "cannot be read"},
};

void PrintTo(const AgingFault& row, std::ostream* out) { *out << row.name; }

class AgingFaultTest : public RestoreTest, public ::testing::WithParamInterface<AgingFault> {};

// A client's file that cannot be aged fails the whole learn, and nothing changes: before, the learn said OK
// and two files then held one generation, the old one answering thinks.
TEST_P(AgingFaultTest, AFileThatCannotBeAgedFailsTheLearnAndChangesNothing) {
  const AgingFault& row = GetParam();
  Start_Server();
  ASSERT_EQ(Learn(kClientA, 1), "leok");
  ASSERT_EQ(Learn(kClientA, 2), "leok");
  const Answers before = Stored();
  const Tree store_before = Store_Tree();
  const std::string oldest = Leaf_Of(kClientA, -1);
  ASSERT_FALSE(oldest.empty());
  if (!row.Break(*this, oldest)) GTEST_SKIP() << row.name << " cannot be arranged here";
  // The reply names the store's reason, as the log does.
  const std::string refused = Learn(kClientA, 3);
  EXPECT_EQ(refused.rfind(std::string("boko: ") + kErrNotStored + ": ", 0), 0u) << refused;
  EXPECT_NE(refused.find(row.expected_log), std::string::npos) << refused;
  EXPECT_EQ(Think(kClientA, 0), before.at({kClientA, 0}));
  EXPECT_EQ(Store_Tree(), store_before) << "the refused learn left a file behind";
  EXPECT_NE(server_->Stderr().find(row.expected_log), std::string::npos) << server_->Stderr();
  row.Mend(*this, oldest);
  EXPECT_EQ(Stored(), before);
  ASSERT_EQ(Learn(kClientA, 3), "leok");
  EXPECT_EQ(Think(kClientA, -1), before.at({kClientA, 0}));
  EXPECT_EQ(Think(kClientA, -2), before.at({kClientA, -1}));
}

INSTANTIATE_TEST_SUITE_P(Faults, AgingFaultTest, ::testing::ValuesIn(kAgingFaults),
                         [](const ::testing::TestParamInfo<AgingFault>& info) { return std::string(info.param.name); });

}  // namespace
