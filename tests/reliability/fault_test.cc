// Fault tests: the server killed (SIGKILL) during training and at other moments of a learn request, then
// restarted; the data directory made read-only or full under a running server; the bus daemon stopped under
// a running server. Whatever happens, every network acknowledged with 'leok' keeps its place in the
// generations, no half-written file is ever found by a query, the catalogue stays sound, and the server
// says clearly what went wrong.
//
// A stored network is recognised by what it answers: each learn request has its own seed, so each network
// gives its own outputs for the probe input, and a think request on generation g tells which one holds g.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "tests/reliability/live_server.h"
#include "tests/reliability/live_server_test.h"
#include "tests/server/reply_collector.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace protocol;
using reliability::Describe_Reply;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kClient = "application/x-vnd.cogniflux-fault";
constexpr int kKept = 5;
const reliability::Vectors kProbe = {{0.3, 0.7}};

// The outputs a network gives for the probe input: the identity of one stored network.
using Answer = std::vector<double>;

class FaultTest : public reliability::LiveServerTest {
 protected:
  FaultTest() : LiveServerTest(kClient, "cogniflux-fault") {}

  // The next worker reply, skipping progress messages; empty when none comes while the server runs (checked
  // every 50 ms, so a killed server ends the wait at once) or within `limit`.
  std::optional<BMessage> Reply(seconds limit = seconds(60)) {
    for (auto waited = milliseconds(0); waited < limit; waited += milliseconds(50)) {
      std::optional<BMessage> reply = client_->Next(0, milliseconds(50));
      if (reply && reply->what == kLearnProgress) continue;
      if (reply) return reply;
      if (!server_->Running() || !server_->Wait(milliseconds(0)).timed_out) return std::nullopt;
    }
    return std::nullopt;
  }

  std::string Learn(int32 seed) {
    if (reliability::Send(reliability::Small_Learn(kClient, "", seed)) != B_OK) return "(send failed)";
    std::optional<BMessage> reply = Reply();
    return reply ? Describe_Reply(*reply) : "(no reply)";
  }

  // The answer of generation g, or empty with *outcome saying what came instead.
  std::optional<Answer> Think(int32 generation, std::string* outcome = nullptr) {
    std::string ignored;
    if (outcome == nullptr) outcome = &ignored;
    if (reliability::Send(reliability::Think_Request(kClient, kProbe, "", generation)) != B_OK) {
      *outcome = "(send failed)";
      return std::nullopt;
    }
    std::optional<BMessage> reply = Reply();
    *outcome = reply ? Describe_Reply(*reply) : "(no reply)";
    if (!reply || reply->what != kThinkReply) return std::nullopt;
    Answer answer;
    double value = 0;
    for (int32 i = 0; reply->FindDouble(kIThink, i, &value) == B_OK; ++i) answer.push_back(value);
    return answer;
  }

  // What the store holds for the client, newest first: the answer of generations 0, -1, ... until the first
  // generation that is not found. Each found generation must be held by exactly one file, which loads.
  std::vector<Answer> Stored_Answers() {
    const std::string& data_dir = data_.path();
    std::vector<Answer> answers;
    for (int32 g = 0; g > -kKept - 2; --g) {
      std::vector<std::string> leaves;
      EXPECT_EQ(reliability::Query_Leaves(data_dir, kClient, g, &leaves), B_OK);
      EXPECT_LE(leaves.size(), 1u) << "generation " << g << " is held by several files";
      for (const std::string& leaf : leaves) {
        std::string why;
        EXPECT_TRUE(reliability::Network_Loads(reliability::Settings_Dir(data_dir) + "/" + leaf, &why))
            << "generation " << g << " (" << leaf << ") does not load: " << why;
      }
      std::string outcome;
      std::optional<Answer> answer = Think(g, &outcome);
      if (!answer) {
        EXPECT_EQ(outcome, std::string("boko: ") + kErrEntryNotFound) << "generation " << g;
        EXPECT_TRUE(leaves.empty()) << "generation " << g << " is found by the query but not served";
        break;
      }
      EXPECT_EQ(leaves.size(), 1u) << "generation " << g << " is served but the query does not find it";
      answers.push_back(*answer);
    }
    return answers;
  }
};

// The acknowledged networks, oldest first, must be the client's generations: the newest at 0, and at most
// five of them.
void Expect_Generations(const std::vector<Answer>& acknowledged, const std::vector<Answer>& stored) {
  const size_t kept = std::min<size_t>(acknowledged.size(), kKept);
  ASSERT_EQ(stored.size(), kept);
  for (size_t k = 0; k < kept; ++k) {
    EXPECT_EQ(stored[k], acknowledged[acknowledged.size() - 1 - k]) << "generation -" << k;
  }
}

TEST_F(FaultTest, KilledDuringTrainingLosesNoAcknowledgedNetwork) {
  ASSERT_NO_FATAL_FAILURE(Start_Server());
  std::vector<Answer> acknowledged;
  for (int32 seed = 1; seed <= 3; ++seed) {
    ASSERT_EQ(Learn(seed), "leok");
    std::optional<Answer> answer = Think(0);
    ASSERT_TRUE(answer.has_value());
    acknowledged.push_back(*answer);
  }
  // A request that cannot converge (XOR needs a bias this network lacks), reporting each pass, so the
  // kill is known to land in the middle of training.
  BMessage endless = reliability::Learn_Request(kClient, {2, 2, 1}, {{0, 0}, {0, 1}, {1, 0}, {1, 1}},
                                                {{0}, {1}, {1}, {0}}, "", 7, 1'000'000'000);
  endless.AddInt32(kProgressInterval, 0);
  ASSERT_EQ(reliability::Send(std::move(endless)), B_OK);
  std::optional<BMessage> progress = client_->Next(kLearnProgress, seconds(60));
  ASSERT_TRUE(progress.has_value()) << "no progress message: " << server_->Stderr();
  server_->Kill();

  ASSERT_NO_FATAL_FAILURE(Start_Server());
  Expect_Generations(acknowledged, Stored_Answers());
  EXPECT_EQ(reliability::Store_Leaves(data_.path()).size(), acknowledged.size())
      << "the killed request left a file in the settings directory";
  EXPECT_EQ(reliability::Catalogue_Integrity(data_.path()), "ok");
  // And the store goes on: the next learn ages the three.
  ASSERT_EQ(Learn(4), "leok");
  acknowledged.push_back(*Think(0));
  Expect_Generations(acknowledged, Stored_Answers());
}

// Learns one after the other (each acknowledged, then identified by a think) while another thread kills
// the server after a delay that differs from round to round, so the kill lands in training, saving, the
// store's update or the replies. After each restart the acknowledged networks must hold their generations;
// the one request in flight may have been stored (then it is the newest) or not, never half.
TEST_F(FaultTest, KilledAtAnyMomentOfALearnKeepsTheGenerationsWhole) {
  const int delays_ms[] = {2, 9, 23, 4, 57, 15, 1, 33, 80, 12, 6, 41};
  std::vector<Answer> stored_history;  // every network known to be stored, oldest first
  int kills = 0, in_flight_stored = 0, in_flight_lost = 0, orphans = 0;
  int32 seed = 100;
  for (int delay : delays_ms) {
    ASSERT_NO_FATAL_FAILURE(Start_Server());
    {
      const std::vector<Answer> stored = Stored_Answers();
      ASSERT_NO_FATAL_FAILURE(Expect_Generations(stored_history, stored));
    }
    const pid_t pid = server_->Pid();
    std::thread killer([pid, delay] {
      std::this_thread::sleep_for(milliseconds(delay));
      kill(pid, SIGKILL);
    });
    bool in_flight = false;         // a learn was sent and not acknowledged
    bool unidentified = false;      // a learn was acknowledged, but the think that names it got no answer
    for (;;) {
      in_flight = true;
      const std::string outcome = Learn(++seed);
      if (outcome != "leok") break;
      in_flight = false;
      std::optional<Answer> answer = Think(0);
      if (!answer) {
        unidentified = true;
        break;
      }
      stored_history.push_back(*answer);
    }
    killer.join();
    server_->Wait(seconds(30));
    ++kills;

    ASSERT_NO_FATAL_FAILURE(Start_Server());
    const std::vector<Answer> stored = Stored_Answers();
    ASSERT_FALSE(stored.empty() && !stored_history.empty()) << "every generation is gone after the kill";
    if (unidentified) {
      // The acknowledged network is the newest: it must be there, and be new.
      ASSERT_FALSE(stored.empty()) << "the acknowledged network is gone";
      EXPECT_TRUE(stored_history.empty() || stored.front() != stored_history.back());
      stored_history.push_back(stored.front());
    } else if (in_flight && !stored.empty() &&
               (stored_history.empty() || stored.front() != stored_history.back())) {
      stored_history.push_back(stored.front());  // the request in flight was stored before the kill
      ++in_flight_stored;
    } else if (in_flight) {
      ++in_flight_lost;
    }
    ASSERT_NO_FATAL_FAILURE(Expect_Generations(stored_history, stored)) << "after the kill at " << delay << " ms";
    EXPECT_EQ(reliability::Catalogue_Integrity(data_.path()), "ok") << "after the kill at " << delay << " ms";
    server_->Kill();
  }
  // A kill between saving a file and writing its sidecar leaves a network that no query finds. Such files
  // are moved into lost+found at start-up (never removed) once they are old enough that no server still
  // running can be about to tag them: age every file by an hour, and only the untagged ones must go there.
  orphans = int(reliability::Store_Leaves(data_.path()).size()) - std::min<int>(int(stored_history.size()), kKept);
  for (const std::string& leaf : reliability::Store_Leaves(data_.path())) {
    const std::string path = reliability::Settings_Dir(data_.path()) + "/" + leaf;
    const timeval an_hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimes(path.c_str(), an_hour_ago), 0) << path;
  }
  ASSERT_NO_FATAL_FAILURE(Start_Server());
  ASSERT_NO_FATAL_FAILURE(Expect_Generations(stored_history, Stored_Answers()));
  EXPECT_EQ(reliability::Store_Leaves(data_.path()).size(), std::min<size_t>(stored_history.size(), kKept))
      << "files no query finds are left in the settings directory after a restart";
  // A network that a kill left aged past the five newest, between the commit and the unlink or after the new
  // sidecar, is removed by the next start (its removal record says so), never moved into lost+found: there
  // only the untagged files go, those without a sidecar.
  std::set<std::string> lost;
  if (DIR* dir = opendir((reliability::Settings_Dir(data_.path()) + "/lost+found").c_str())) {
    while (const dirent* entry = readdir(dir)) lost.insert(entry->d_name);
    closedir(dir);
  }
  int untagged_lost = 0, expired_lost = 0;
  for (const std::string& name : lost) {
    const bool network = name[0] >= '0' && name[0] <= '9' && name.find(".cfx-tags") == std::string::npos;
    untagged_lost += network && lost.count(name + ".cfx-tags") == 0;
    expired_lost += network && lost.count(name + ".cfx-tags") != 0;
  }
  EXPECT_EQ(untagged_lost, orphans) << "an untagged file was removed instead of moved into lost+found\n"
                                    << server_->Stderr();
  EXPECT_EQ(expired_lost, 0) << "an expired network was moved into lost+found instead of removed";
  EXPECT_EQ(reliability::Catalogue_Integrity(data_.path()), "ok");
  std::printf("fault figures: %d kills at random moments of learns, %zu networks stored and checked, in-flight "
              "request stored %d times and dropped whole %d times, untagged files left by the kills %d (moved into "
              "lost+found once old), expired networks in lost+found %d\n",
              kills, stored_history.size(), in_flight_stored, in_flight_lost, orphans, expired_lost);
}

// A scratch filesystem for the data directory: a small tmpfs, in a mount namespace of this test program's
// own when one can be made (so nothing outlives the test). Only root can do this; elsewhere the tests skip.
class ScratchMount {
 public:
  explicit ScratchMount(const std::string& dir, const char* size) : dir_(dir) {
    if (geteuid() != 0) {
      problem_ = "mounting a scratch filesystem needs root";
      return;
    }
    // A private mount namespace keeps the mount away from the rest of the machine; without one the mount is
    // undone by the destructor.
    if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    options_ = std::string("size=") + size + ",mode=0755";
    if (mount("cogniflux-test", dir.c_str(), "tmpfs", 0, options_.c_str()) != 0) {
      problem_ = std::string("mount -t tmpfs failed: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~ScratchMount() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  const std::string& Problem() const { return problem_; }
  // Lays a read-only view over the directory (a bind mount of itself, made read-only), or takes it away.
  // Files the server holds open stay writable through the filesystem underneath; every new open, create
  // or rename meets a read-only filesystem. (Remounting the tmpfs itself read-only is refused while the
  // server has files open for writing.)
  bool Set_Read_Only(bool read_only) {
    if (!read_only) return umount2(dir_.c_str(), MNT_DETACH) == 0;
    return mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string dir_;
  std::string options_;
  std::string problem_;
  bool mounted_ = false;
};

// The fault tests that need a filesystem of their own under the data directory. The mount comes before the
// test's client application starts its thread, so that a private mount namespace can still be made.
class ScratchFaultTest : public FaultTest {
 protected:
  void SetUp() override {
    mount_ = std::make_unique<ScratchMount>(data_.path(), "4m");
    if (!mount_->Problem().empty()) GTEST_SKIP() << "no scratch filesystem can be arranged: " << mount_->Problem();
    FaultTest::SetUp();
  }
  void TearDown() override {
    FaultTest::TearDown();
    mount_.reset();
  }

  std::unique_ptr<ScratchMount> mount_;
};

TEST_F(ScratchFaultTest, AReadOnlyDataDirectoryRefusesLearnsClearlyAndStillServesThinks) {
  ASSERT_NO_FATAL_FAILURE(Start_Server());
  std::vector<Answer> acknowledged;
  for (int32 seed = 1; seed <= 2; ++seed) {
    ASSERT_EQ(Learn(seed), "leok");
    acknowledged.push_back(*Think(0));
  }

  if (!mount_->Set_Read_Only(true)) GTEST_SKIP() << "no read-only bind mount can be made: " << std::strerror(errno);
  const std::string refused = Learn(3);
  EXPECT_EQ(refused.rfind("boko: ", 0), 0u) << refused;
  EXPECT_GT(refused.size(), std::string("boko: ").size() + 10) << "the refusal should say what is wrong";
  std::printf("read-only data directory: learn answered \"%s\"\n", refused.c_str());
  // The store can still be read: both networks answer as before.
  EXPECT_EQ(Think(0), acknowledged[1]);
  EXPECT_EQ(Think(-1), acknowledged[0]);

  ASSERT_TRUE(mount_->Set_Read_Only(false)) << std::strerror(errno);
  ASSERT_EQ(Learn(4), "leok");
  acknowledged.push_back(*Think(0));
  Expect_Generations(acknowledged, Stored_Answers());
  EXPECT_EQ(reliability::Catalogue_Integrity(data_.path()), "ok");
}

TEST_F(ScratchFaultTest, AFullDataDirectoryRefusesLearnsClearlyAndLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(Start_Server());
  std::vector<Answer> acknowledged;
  for (int32 seed = 1; seed <= 2; ++seed) {
    ASSERT_EQ(Learn(seed), "leok");
    acknowledged.push_back(*Think(0));
  }

  // Fill the filesystem to the last block.
  const std::string filler = data_.File("filler");
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), std::streamsize(block.size())) && out.flush()) {
    }
  }
  // A network big enough that its file cannot fit in what the filler left.
  BMessage big = reliability::Learn_Request(kClient, {8, 64, 1}, {{1, 0, 0, 0, 0, 0, 0, 0}}, {{0.7}}, "", 3);
  ASSERT_EQ(reliability::Send(std::move(big)), B_OK);
  std::optional<BMessage> reply = Reply();
  ASSERT_TRUE(reply.has_value()) << server_->Stderr();
  const std::string refused = Describe_Reply(*reply);
  EXPECT_EQ(refused.rfind("boko: ", 0), 0u) << refused;
  EXPECT_GT(refused.size(), std::string("boko: ").size() + 10) << "the refusal should say what is wrong";
  std::printf("full data directory: learn answered \"%s\"\n", refused.c_str());
  EXPECT_EQ(Think(0), acknowledged[1]);
  EXPECT_EQ(Think(-1), acknowledged[0]);

  ASSERT_EQ(unlink(filler.c_str()), 0);
  ASSERT_EQ(Learn(4), "leok");
  acknowledged.push_back(*Think(0));
  Expect_Generations(acknowledged, Stored_Answers());
  EXPECT_EQ(reliability::Store_Leaves(data_.path()).size(), acknowledged.size())
      << "the refused request left a file behind";
  EXPECT_EQ(reliability::Catalogue_Integrity(data_.path()), "ok");
}

// The bus daemon goes away while the server trains: the server must notice, say so, and end within a few
// seconds, though a worker is still busy.
TEST_F(FaultTest, StoppingTheBusEndsTheServerWithAClearMessage) {
  ASSERT_NO_FATAL_FAILURE(Start_Server());
  BMessage endless = reliability::Learn_Request(kClient, {2, 2, 1}, {{0, 0}, {0, 1}, {1, 0}, {1, 1}},
                                                {{0}, {1}, {1}, {0}}, "", 7, 1'000'000'000);
  endless.AddInt32(kProgressInterval, 0);
  ASSERT_EQ(reliability::Send(std::move(endless)), B_OK);
  ASSERT_TRUE(client_->Next(kLearnProgress, seconds(60)).has_value()) << server_->Stderr();

  client_.reset();  // the test's own application leaves first, so only the server is left to notice
  bus_.Stop();
  const test_support::ChildProcess::Status status = server_->Wait(seconds(10));
  ASSERT_FALSE(status.timed_out) << "the server still runs 10 s after the bus went away:\n" << server_->Stderr();
  EXPECT_TRUE(status.exited) << status.Describe();
  EXPECT_NE(status.exit_code, 0) << "losing the bus is a failure";
  EXPECT_NE(server_->Stderr().find("bus"), std::string::npos) << server_->Stderr();
}

}  // namespace
