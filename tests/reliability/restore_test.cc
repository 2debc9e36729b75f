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
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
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

// A table row's name, as a parameterised test's name.
template <typename Row>
std::string Row_Name(const ::testing::TestParamInfo<Row>& info) {
  return info.param.name;
}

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
  EXPECT_TRUE(server_->Wait_For_Log(row.expected_log, std::chrono::seconds(30))) << server_->Stderr();
  row.Mend(*this, oldest);
  EXPECT_EQ(Stored(), before);
  ASSERT_EQ(Learn(kClientA, 3), "leok");
  EXPECT_EQ(Think(kClientA, -1), before.at({kClientA, 0}));
  EXPECT_EQ(Think(kClientA, -2), before.at({kClientA, -1}));
}

INSTANTIATE_TEST_SUITE_P(Faults, AgingFaultTest, ::testing::ValuesIn(kAgingFaults),
                         [](const ::testing::TestParamInfo<AgingFault>& info) { return std::string(info.param.name); });

// The refusal a think gets for a network out of service, with its reason, or "" for any other outcome.
std::string Out_Of_Service_Reason(const std::string& outcome) {
  const std::string prefix = std::string("boko: ") + kErrOutOfService + ": ";
  return outcome.rfind(prefix, 0) == 0 ? outcome.substr(prefix.size()) : std::string();
}

// What a case expects of every generation the store held: answered as before, or refused as out of service
// with a reason naming `named` (or, for `also_refused`, refused as out of service for any reason or found
// by no file: answered by no network).
using Generations = std::vector<std::pair<std::string, int32>>;  // generation 1 stands for every one of the client
struct ServiceCheck {
  Generations refused;
  std::string named;
  Generations also_refused;
};

bool Listed(const Generations& list, const std::string& signature, int32 g) {
  for (const auto& [listed, generation] : list) {
    if (listed == signature && (generation == g || generation == 1)) return true;
  }
  return false;
}

void Expect_Service(RestoreTest& test, const Answers& before, const ServiceCheck& check) {
  for (const char* signature : {kClientA, kClientB}) {
    for (int32 g = 0; g > -6; --g) {
      std::string outcome;
      const std::optional<Answer> answer = test.Think(signature, g, &outcome);
      const auto expected = before.find({signature, g});
      if (Listed(check.refused, signature, g)) {
        const std::string reason = Out_Of_Service_Reason(outcome);
        EXPECT_NE(reason.find(check.named), std::string::npos)
            << signature << " generation " << g << " answered " << outcome << "\n" << test.server_->Stderr();
      } else if (Listed(check.also_refused, signature, g)) {
        EXPECT_TRUE(!Out_Of_Service_Reason(outcome).empty() || outcome == std::string("boko: ") + kErrEntryNotFound)
            << signature << " generation " << g << ": " << outcome;
      } else if (expected != before.end()) {
        EXPECT_EQ(answer, expected->second) << signature << " generation " << g << " answered " << outcome << "\n"
                                            << test.server_->Stderr();
      } else {
        EXPECT_EQ(outcome, std::string("boko: ") + kErrEntryNotFound) << signature << " generation " << g;
      }
    }
  }
}

// A sidecar changed behind the server's back while the network files are an hour old, then a restart: on a
// copy of the data directory (whose catalogue rows are all stale) or in place. Where a sidecar no longer
// tells which network of its client a file is, that client's networks are out of service, and no think is
// answered by the network of another generation or another client.
struct SidecarCase {
  const char* name;
  bool on_a_copy;
  // Changes the sidecar of A's generation 0 (its leaf given); B's generation 0 is `other`.
  std::function<void(RestoreTest&, const std::string& leaf, const std::string& other)> fault;
  bool a_out_of_service;  // else A's generation 0 alone is, when `only_newest`, or nothing is
  bool only_newest;
  const char* reason;     // a part of the refusals' reason and of the log (after the leaf)
  bool set_aside = false;  // the catalogue is found damaged and set aside
};

void PrintTo(const SidecarCase& row, std::ostream* out) { *out << row.name; }

class SidecarCaseTest : public RestoreTest, public ::testing::WithParamInterface<SidecarCase> {};

// Cuts the file to `size` bytes.
void Cut(const std::string& path, off_t size) { ASSERT_EQ(truncate(path.c_str(), size), 0) << path; }

// The length of the sidecar up to and including `key` and the first `keep` bytes of its value.
off_t Up_To(const std::string& sidecar, const char* key, size_t keep) {
  const std::string text = Read_File(sidecar);
  const size_t at = text.find(std::string("\n") + key + " ");
  EXPECT_NE(at, std::string::npos) << text;
  return off_t(at + 1 + std::strlen(key) + 1 + keep);
}

const SidecarCase kSidecarCases[] = {
    {"CutInItsCreationTimeOnACopy", true,
     [](RestoreTest& t, const std::string& leaf, const std::string&) {
       const std::string sidecar = t.Settings() + "/" + leaf + ".cfx-tags";
       Cut(sidecar, Up_To(sidecar, "created", 5));
     },
     true, false, "its sidecar cannot be read (there is no creation time)"},
    {"EmptiedOnACopy", true,
     [](RestoreTest& t, const std::string& leaf, const std::string&) {
       Cut(t.Settings() + "/" + leaf + ".cfx-tags", 0);
     },
     true, false, "the catalogue had it as a network of this client"},
    {"MissingOnACopy", true,
     [](RestoreTest& t, const std::string& leaf, const std::string&) {
       EXPECT_TRUE(Shell("rm '" + t.Settings() + "/" + leaf + ".cfx-tags'"));
     },
     true, false, "it has no sidecar, and the catalogue had it as a network of this client"},
    {"AnotherClientsOnACopy", true,
     [](RestoreTest& t, const std::string& leaf, const std::string& other) {
       EXPECT_TRUE(Shell("cp '" + t.Settings() + "/" + other + ".cfx-tags' '" + t.Settings() + "/" + leaf +
                         ".cfx-tags'"));
     },
     true, false, "it is a copy"},
    {"AnotherClientsInPlace", false,
     [](RestoreTest& t, const std::string& leaf, const std::string& other) {
       EXPECT_TRUE(Shell("cp '" + t.Settings() + "/" + other + ".cfx-tags' '" + t.Settings() + "/" + leaf +
                         ".cfx-tags'"));
     },
     true, false, "it is a copy", true},
    {"CutInItsCreationTimeInPlace", false,
     [](RestoreTest& t, const std::string& leaf, const std::string&) {
       const std::string sidecar = t.Settings() + "/" + leaf + ".cfx-tags";
       Cut(sidecar, Up_To(sidecar, "created", 5));
       Shell("touch '" + t.Settings() + "/" + leaf + "'");  // a network file younger than ten minutes
     },
     false, true, "cannot be read (there is no creation time)"},
};

TEST_P(SidecarCaseTest, TheClientIsOutOfServiceAndNoOtherNetworkAnswers) {
  const SidecarCase& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(Fill_Store());
  const Answers before = Stored();
  const std::string leaf = Leaf_Of(kClientA, 0), other = Leaf_Of(kClientB, 0);
  ASSERT_FALSE(leaf.empty());
  Stop_Server();
  for (const std::string& name : reliability::Store_Leaves(data_dir_)) {
    ASSERT_TRUE(Shell("touch -d '1 hour ago' '" + Settings() + "/" + name + "'"));
  }
  if (row.on_a_copy) {
    const std::string copy = work_.File("copy");
    ASSERT_TRUE(Shell("cp -a '" + data_dir_ + "' '" + copy + "'"));
    data_dir_ = copy;
  }
  row.fault(*this, leaf, other);
  const std::vector<std::string> names_before = Keys(Store_Tree());
  Start_Server();

  ServiceCheck check;
  check.named = leaf;
  if (row.a_out_of_service) check.refused.push_back({kClientA, 1});
  if (row.only_newest) check.refused.push_back({kClientA, 0});
  Expect_Service(*this, before, check);
  const std::string log = server_->Stderr();
  EXPECT_NE(log.find(leaf + " "), std::string::npos) << log;
  EXPECT_NE(log.find(row.reason), std::string::npos) << log;
  EXPECT_EQ(!Set_Aside(data_dir_).empty(), row.set_aside) << log;
  EXPECT_EQ(Keys(Store_Tree()), names_before) << "a file was moved or removed";
  EXPECT_TRUE(Lost_And_Found().empty());
  // The refusal stays after another restart, until the file is mended or moved away.
  Stop_Server();
  Start_Server();
  Expect_Service(*this, before, check);
}

INSTANTIATE_TEST_SUITE_P(Sidecars, SidecarCaseTest, ::testing::ValuesIn(kSidecarCases), Row_Name<SidecarCase>);

// A network file cut short (a copy that ran out of room, say) is reported at start by name, keeps its place
// so that no other network answers for its generation, and its thinks are refused saying it cannot be loaded.
struct CutNetwork {
  const char* name;
  bool at_a_line_end;  // cut just after a line feed, so that what is left ends as a whole file would
};

void PrintTo(const CutNetwork& row, std::ostream* out) { *out << row.name; }

class CutNetworkTest : public RestoreTest, public ::testing::WithParamInterface<CutNetwork> {};

TEST_P(CutNetworkTest, IsReportedAtStartAndAnsweredByNoOtherNetwork) {
  ASSERT_NO_FATAL_FAILURE(Fill_Store());
  const Answers before = Stored();
  const std::string leaf = Leaf_Of(kClientA, -1);
  ASSERT_FALSE(leaf.empty());
  Stop_Server();
  const std::string path = Settings() + "/" + leaf;
  const std::string text = Read_File(path);
  size_t size = text.size() / 2;
  if (GetParam().at_a_line_end) size = text.rfind('\n', size) + 1;
  Cut(path, off_t(size));
  Start_Server();
  const std::string log = server_->Stderr();
  EXPECT_NE(log.find("a network file that thinks cannot load: " + leaf + " (generation -1 of \"" +
                     std::string(kClientA) + "\"): it does not read as a network (" + std::to_string(size) + " bytes)"),
            std::string::npos)
      << log;
  for (const auto& [key, answer] : before) {
    std::string outcome;
    const std::optional<Answer> now = Think(key.first, key.second, &outcome);
    if (key == std::pair<std::string, int32>{kClientA, -1}) {
      EXPECT_EQ(outcome.rfind(std::string("boko: ") + kErrNotLoaded, 0), 0u) << outcome;
    } else {
      EXPECT_EQ(now, answer) << key.first << " generation " << key.second << ": " << outcome;
    }
  }
  EXPECT_EQ(Read_File(path), text.substr(0, size)) << "the cut file was changed or moved";
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutNetworkTest,
                         ::testing::Values(CutNetwork{"InALine", false}, CutNetwork{"AtALineEnd", true}),
                         Row_Name<CutNetwork>);

// The same cut in a store too large to be looked at file by file before the server answers (2,100 more
// networks of other clients): the cut is found after the start answered, at the first think of its client or
// by the look in the background, before that think is answered; the store is reconciled in full, as a start
// that looked at every file would have, and the log says so.
TEST_F(RestoreTest, ACutNetworkOfALargeStoreIsFoundAfterTheStartAnswered) {
  ASSERT_NO_FATAL_FAILURE(Fill_Store());
  const Answers before = Stored();
  const std::string leaf = Leaf_Of(kClientA, -1);
  ASSERT_FALSE(leaf.empty());
  Stop_Server();
  const std::string sidecar = Read_File(Settings() + "/" + leaf + ".cfx-tags");
  const std::string first_line = sidecar.substr(0, sidecar.find('\n') + 1);
  const std::string network = Read_File(Settings() + "/" + Leaf_Of(kClientB, 0));
  for (int n = 0; n < 2100; ++n) {
    const std::string other = Settings() + "/" + std::to_string(1600000000 + n);
    std::ofstream(other) << network;
    std::ofstream(other + ".cfx-tags") << first_line << "signature application/x-vnd.cogniflux-restore-other-"
                                       << n / 5 << "\ncreated " << 1600000000000000000LL + n << "\n";
  }
  Start_Server();  // places them all; its stop vouches for the store again
  Stop_Server();
  const std::string path = Settings() + "/" + leaf;
  const std::string text = Read_File(path);
  Cut(path, off_t(text.size() / 2));
  Start_Server();
  for (const auto& [key, answer] : before) {
    std::string outcome;
    const std::optional<Answer> now = Think(key.first, key.second, &outcome);
    if (key == std::pair<std::string, int32>{kClientA, -1}) {
      EXPECT_EQ(outcome.rfind(std::string("boko: ") + kErrNotLoaded, 0), 0u) << outcome;
    } else {
      EXPECT_EQ(now, answer) << key.first << " generation " << key.second << ": " << outcome;
    }
  }
  const std::string log = server_->Stderr();
  EXPECT_NE(log.find("was found after start-up; the store was reconciled in full"), std::string::npos) << log;
  EXPECT_NE(log.find("a network file that thinks cannot load: " + leaf + " "), std::string::npos) << log;
  EXPECT_NE(log.find("the store holds 2107 networks"), std::string::npos) << log;
}

// Changes behind a running server's back: the think of a changed network is refused, saying what is wrong
// and naming the files, and no other network answers for it.
struct RunningFault {
  const char* name;
  // Makes the fault on A's files; returns the part the refusal of A's generation 0 must hold.
  std::function<std::string(RestoreTest&)> fault;
  bool older_refused;  // A's older generations are not answered either: they moved
};

void PrintTo(const RunningFault& row, std::ostream* out) { *out << row.name; }

class RunningFaultTest : public RestoreTest, public ::testing::WithParamInterface<RunningFault> {};

const RunningFault kRunningFaults[] = {
    {"AnotherClientsSidecar",
     [](RestoreTest& t) {
       const std::string leaf = t.Leaf_Of(kClientA, 0);
       EXPECT_TRUE(Shell("cp '" + t.Settings() + "/" + t.Leaf_Of(kClientB, 0) + ".cfx-tags' '" + t.Settings() + "/" +
                         leaf + ".cfx-tags'"));
       return "the sidecar of " + leaf + " names another client";
     },
     false},
    {"GenerationClaimedTwice",
     [](RestoreTest& t) {
       const std::string newest = t.Leaf_Of(kClientA, 0), older = t.Leaf_Of(kClientA, -1);
       EXPECT_TRUE(Change_Catalogue(t.data_dir_,
                                    ("UPDATE attributes SET data = x'00000000', value = 0 WHERE name = "
                                     "'CFLUX:Generation' AND file = (SELECT id FROM files WHERE path LIKE '%/" +
                                     older + "')").c_str()));
       return "generation 0 is claimed by 2 files (" + std::min(newest, older) + ", " + std::max(newest, older) + ")";
     },
     true},
};

TEST_P(RunningFaultTest, TheChangedNetworkIsRefusedNamingTheFiles) {
  const RunningFault& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(Fill_Store());
  const Answers before = Stored();
  const std::string named = row.fault(*this);
  ServiceCheck check{{{kClientA, 0}}, named, {}};
  if (row.older_refused) check.also_refused = {{kClientA, -1}, {kClientA, -2}, {kClientA, -3}, {kClientA, -4}};
  Expect_Service(*this, before, check);
}

INSTANTIATE_TEST_SUITE_P(Faults, RunningFaultTest, ::testing::ValuesIn(kRunningFaults), Row_Name<RunningFault>);

// Bit flips in the catalogue: a campaign over seeds, each flipping random bits of a pristine copy of the
// catalogue and starting a server on it. The sidecars are intact, so every network must answer as it did, or
// the think must be refused saying which network is out of service and why; no think is ever answered by
// another network, and no file is lost. Many bits damage the file's structure, which the check at start
// finds; a few bits often leave it sound to SQLite, and then the reconciliation and the checks of each think
// must catch what they changed.
//
// How the damaged catalogue meets the files: on a copy of the whole data directory its rows are stale (every
// file has a new inode), in place they still name the files (the files are hard links of the pristine ones).
struct FlipCampaign {
  const char* name;
  bool in_place;
  int bits;
  bool in_signatures;
  uint32 first_seed;
  int seeds;
};

void PrintTo(const FlipCampaign& row, std::ostream* out) { *out << row.name; }

class CatalogueFlipTest : public RestoreTest, public ::testing::WithParamInterface<FlipCampaign> {};

// Flips `bits` bits of the file at random (seeded) places: anywhere, or only within the bytes of the
// clients' signatures wherever the file holds them (an attribute's bytes, its typed value, an index entry).
void Flip_Bits(const std::string& path, uint32 seed, int bits, bool in_signatures) {
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << path;
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  std::vector<off_t> places;
  if (in_signatures) {
    const std::string content = Read_File(path);
    for (const char* signature : {kClientA, kClientB}) {
      for (size_t at = content.find(signature); at != std::string::npos; at = content.find(signature, at + 1)) {
        for (size_t i = 0; i < std::strlen(signature); ++i) places.push_back(off_t(at + i));
      }
    }
    ASSERT_FALSE(places.empty()) << "the catalogue holds no signature";
  }
  std::mt19937 random(seed);
  std::uniform_int_distribution<off_t> place(0, st.st_size - 1);
  std::uniform_int_distribution<size_t> pick(0, places.empty() ? 0 : places.size() - 1);
  for (int i = 0; i < bits; ++i) {
    const off_t at = in_signatures ? places[pick(random)] : place(random);
    unsigned char byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, at), 1);
    byte ^= static_cast<unsigned char>(1u << (random() % 8));
    ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
  }
  close(fd);
}

TEST_P(CatalogueFlipTest, EveryNetworkAnswersAsBeforeOrIsSaidToBeOutOfService) {
  const FlipCampaign& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(Fill_Store());
  const Answers before = Stored();
  ASSERT_EQ(before.size(), size_t(5 + kLearnsOfB));
  Stop_Server();
  ASSERT_NO_FATAL_FAILURE(Checkpoint(data_dir_));
  const std::string pristine = data_dir_;
  const Tree files_before = Store_Tree();
  int answered = 0, out_of_service = 0, set_aside = 0, found_by_reconciling = 0, wrong = 0;
  for (uint32 seed = row.first_seed; seed < row.first_seed + uint32(row.seeds); ++seed) {
    data_dir_ = work_.File("flipped-" + std::to_string(seed));
    const std::string catalogue_dir = data_dir_ + "/.cogniflux";
    if (row.in_place) {
      ASSERT_TRUE(Shell("mkdir -p '" + catalogue_dir + "' && cp -al '" + pristine + "/home' '" + data_dir_ +
                        "/' && cp '" + Catalogue(pristine) + "' '" + catalogue_dir + "/'"));
    } else {
      ASSERT_TRUE(Shell("cp -a '" + pristine + "' '" + data_dir_ + "'"));
    }
    ASSERT_NO_FATAL_FAILURE(Flip_Bits(Catalogue(data_dir_), seed, row.bits, row.in_signatures));
    Start_Server();
    ASSERT_TRUE(server_->Running()) << "seed " << seed << "\n" << server_->Stderr();
    for (const char* signature : {kClientA, kClientB}) {
      for (int32 g = 0; g > -6; --g) {
        std::string outcome;
        const std::optional<Answer> answer = Think(signature, g, &outcome);
        const auto expected = before.find({signature, g});
        if (answer && expected != before.end() && *answer == expected->second) {
          ++answered;
        } else if (outcome.rfind(std::string("boko: ") + kErrOutOfService + ": ", 0) == 0) {
          ++out_of_service;
        } else if (expected == before.end() && outcome == std::string("boko: ") + kErrEntryNotFound) {
        } else {
          ++wrong;
          ADD_FAILURE() << "seed " << seed << ": " << signature << " generation " << g << " answered " << outcome
                        << "\n" << server_->Stderr();
        }
      }
    }
    set_aside += !Set_Aside(data_dir_).empty();
    const std::string log = server_->Stderr();
    for (const char* found : {"(it ", "(the ", "(SQLite reports"}) {
      if (log.find(std::string("the catalogue was damaged ") + found) != std::string::npos) {
        ++found_by_reconciling;
        break;
      }
    }
    Stop_Server();
    EXPECT_EQ(Store_Tree(), files_before) << "seed " << seed << ": a network file or sidecar changed\n"
                                          << server_->Stderr();
    EXPECT_TRUE(Lost_And_Found().empty()) << "seed " << seed;
    Shell("rm -rf '" + data_dir_ + "'");
  }
  std::printf("catalogue flip figures: %s: %d seeds of %d bits, %d thinks answered as before, %d refused as out of "
              "service, %d wrong; catalogue set aside in %d seeds, %d of them by the reconciliation\n",
              row.name, row.seeds, row.bits, answered, out_of_service, wrong, set_aside, found_by_reconciling);
}

const FlipCampaign kFlipCampaigns[] = {
    {"ManyBitsOnACopy", false, 30, false, 1, 20},
    {"ManyBitsInPlace", true, 30, false, 1001, 20},
    {"FewBitsOnACopy", false, 2, false, 2001, 20},
    {"FewBitsInPlace", true, 2, false, 3001, 20},
    {"OneBitOfASignatureOnACopy", false, 1, true, 4001, 20},
    {"OneBitOfASignatureInPlace", true, 1, true, 5001, 20},
};

INSTANTIATE_TEST_SUITE_P(Seeds, CatalogueFlipTest, ::testing::ValuesIn(kFlipCampaigns), Row_Name<FlipCampaign>);

}  // namespace
