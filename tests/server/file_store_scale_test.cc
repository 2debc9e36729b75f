// What keeps the file store's work in proportion to one client's networks, not to the whole store: the
// index its queries use, the system calls of a listing, the look-ups its thinks share, and the work of a
// start-up on an intact store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs_attr.h"
#include "platform/sanitizer_build.h"
#include "platform/query.h"
#include "platform/volume.h"
#include "server/base/status.h"
#include "server/store/deferred_start_check.h"
#include "server/store/file_network_store.h"
#include "server/store/network_queries.h"
#include "server/store/network_tags.h"
#include "server/store/settings_directory.h"
#include "server/store/signature_records.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint32 kStamp = 1700000000;

std::string Client(int c) { return "application/x-scale-" + std::to_string(c); }

class FileStoreScaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(set_boot_volume_root(root_.path().c_str()), B_OK);
    ASSERT_TRUE(store_.Prepare(nullptr).Ok());
  }

  // `per_client` networks for each of `clients` clients.
  void Fill(int clients, int per_client) {
    for (int n = 0; n < per_client; ++n) {
      for (int c = 0; c < clients; ++c) Learn(Client(c), "network " + std::to_string(n));
    }
  }

  std::string Learn(const std::string& signature, const std::string& text) {
    std::string leaf;
    const Status added = store_.Add(signature, kStamp, text, NetworkLineage(), &leaf);
    EXPECT_TRUE(added.Ok()) << added.To_String();
    return leaf;
  }

  // The leaf of the network of `signature` with `generation`, "" when there is none.
  std::string Found(const std::string& signature, int32 generation) {
    StoredNetwork found;
    return store_.Find(signature, generation, &found).Ok() ? found.file : std::string();
  }

  test_support::TempDir root_;
  FileNetworkStore store_;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string Plan_Text(BQuery* query) {
  std::vector<std::string> plan;
  EXPECT_EQ(B_OK, query->GetPlan(&plan));
  std::string text;
  for (const std::string& line : plan) text += line + "\n";
  return text;
}

TEST_F(FileStoreScaleTest, TheStoresQueriesSeekTheSignatureIndexAndScanNothing) {
  Fill(10, 5);
  BVolume volume(device_num);
  for (const int32 highest : {0, kOutOfServiceGeneration}) {
    BQuery query;
    ASSERT_EQ(B_OK, Prepare_Client_Query(&query, &volume, Client(7).c_str(), highest));
    const std::string plan = Plan_Text(&query);
    EXPECT_EQ(std::string::npos, plan.find("SCAN")) << plan;
    // One list of files, from the exact signature; the generation is looked up per file found.
    EXPECT_EQ(1u, Count(plan, "attributes_by_value (name=? AND type=? AND value=?)")) << plan;
    EXPECT_EQ(1u, Count(plan, "attributes_by_value")) << plan;
    EXPECT_NE(std::string::npos, plan.find("PRIMARY KEY (file=? AND name=?)")) << "the generation, per file:\n"
                                                                                 << plan;
  }
  BQuery query;
  ASSERT_EQ(B_OK, Prepare_Signature_Query(&query, &volume, Client(7).c_str()));
  const std::string plan = Plan_Text(&query);
  EXPECT_EQ(std::string::npos, plan.find("SCAN")) << plan;
  EXPECT_EQ(1u, Count(plan, "attributes_by_value (name=? AND type=? AND value=?)")) << plan;
}

// The system calls this thread makes in `action`, by name, as strace sees them from outside (it traces this
// thread alone, between two marks the thread makes). Empty when strace cannot be started or attach.
std::map<std::string, int> System_Calls(const std::function<void()>& action, std::string* why) {
  // strace is started by this process, and attaches to it: allowed only if this process says so.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  test_support::TempDir scratch("cogniflux-syscalls");
  const std::string trace = scratch.File("trace");
  test_support::ChildProcess strace;
  const std::string thread = std::to_string(long(syscall(SYS_gettid)));
  if (!strace.Start("strace", {"-o", trace, "-e", "trace=all", "-p", thread}, {}, why)) return {};
  // It says so once it is attached; from then on the thread's calls are in the trace.
  if (!strace.WaitForOutput("attached", std::chrono::seconds(30), /*from_stderr=*/true)) {
    *why = "strace did not attach: " + strace.Stderr();
    return {};
  }
  access("/cogniflux-trace-begins", F_OK);
  action();
  access("/cogniflux-trace-ends", F_OK);
  strace.Signal(SIGINT);
  strace.Wait(std::chrono::seconds(30));
  std::map<std::string, int> calls;
  std::istringstream lines(test_support::ReadWholeFile(trace));
  std::string line;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (line.find("/cogniflux-trace-begins") != std::string::npos) {
      inside = true;
    } else if (line.find("/cogniflux-trace-ends") != std::string::npos) {
      break;
    } else if (inside && line.find('(') != std::string::npos) {
      ++calls[line.substr(0, line.find('('))];
    }
  }
  return calls;
}

TEST_F(FileStoreScaleTest, AListOfAClientsFiveNetworksMakesAFewSystemCallsEach) {
  Fill(20, 5);
  std::vector<StoredNetworkInfo> networks;
  ASSERT_TRUE(store_.List(Client(3), &networks).Ok());  // the thread's catalogue is open, its statements made
  std::string why;
  const std::map<std::string, int> calls = System_Calls(
      [&] { ASSERT_TRUE(store_.List(Client(3), &networks).Ok()); }, &why);
  if (calls.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(5u, networks.size());
  int total = 0;
  std::string text;
  for (const auto& [name, count] : calls) {
    total += count;
    text += name + " " + std::to_string(count) + "\n";
  }
  // Per network: its open, stat and close, its sidecar's open, reads and close, the query's look at it, and
  // two calls for each of the twenty reads of its tags (a stat and the generation of the open file); the
  // catalogue's locks once for the whole listing. The names were found through /proc and realpath before:
  // some 1,600 calls, 665 of them readlink. (The sanitizers make calls of their own.)
  if (!COGNIFLUX_ADDRESS_SANITIZER && !COGNIFLUX_THREAD_SANITIZER) {
    EXPECT_LE(total, 5 * 60) << text;
  }
  EXPECT_EQ(0u, calls.count("readlink")) << text;
  EXPECT_LE(calls.count("fcntl") ? calls.at("fcntl") : 0, 4) << text;
}

// A thread of its own, as a worker of the server has, that runs one task at a time for the test.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() {
    Run(nullptr);
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Runs `task` on the worker's thread and waits for it; a null task ends the thread.
  void Run(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mutex_);
    task_ = std::move(task);
    given_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !given_; });
  }

 private:
  void Loop() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return given_; });
      const bool last = !task_;
      if (task_) task_();
      given_ = false;
      changed_.notify_all();
      if (last) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> task_;
  bool given_ = false;
  std::thread thread_;
};

// What a find keeps is shared by the threads and stays through other clients' learns; the client's own learn
// is what sends the next find to the catalogue again. Counted by the finds that asked the catalogue.
TEST_F(FileStoreScaleTest, AKeptLookUpIsSharedByThreadsAndOutlivesAnotherClientsLearn) {
  const std::string older = Learn(Client(0), "first");
  const std::string newest = Learn(Client(0), "second");
  Learn(Client(1), "another client's");
  // A worker's first find has no earlier look to compare the catalogue with: it forgets what was kept.
  Worker worker;
  worker.Run([&] { Found(Client(1), 0); });
  const uint64 before = FileNetworkStore::Catalogue_Look_Ups();
  EXPECT_EQ(newest, Found(Client(0), 0));
  EXPECT_EQ(older, Found(Client(0), -1));
  EXPECT_EQ(before + 2, FileNetworkStore::Catalogue_Look_Ups());
  std::string from_another_thread;
  worker.Run([&] { from_another_thread = Found(Client(0), 0); });
  EXPECT_EQ(newest, from_another_thread);
  EXPECT_EQ(before + 2, FileNetworkStore::Catalogue_Look_Ups()) << "another thread asked the catalogue again";

  Learn(Client(1), "another client's second");
  ASSERT_TRUE(store_.Remove(Client(1), -1).Ok());
  EXPECT_EQ(newest, Found(Client(0), 0));
  EXPECT_EQ(older, Found(Client(0), -1));
  worker.Run([&] { from_another_thread = Found(Client(0), -1); });
  EXPECT_EQ(older, from_another_thread);
  EXPECT_EQ(before + 2, FileNetworkStore::Catalogue_Look_Ups()) << "another client's learn dropped what was kept";

  const std::string third = Learn(Client(0), "third");
  EXPECT_EQ(third, Found(Client(0), 0));
  EXPECT_EQ(newest, Found(Client(0), -1));
  EXPECT_EQ(before + 4, FileNetworkStore::Catalogue_Look_Ups());
  ASSERT_TRUE(store_.Remove(Client(0), 0).Ok());
  EXPECT_EQ(newest, Found(Client(0), 0));
  EXPECT_EQ(before + 5, FileNetworkStore::Catalogue_Look_Ups());
}

// A learn made elsewhere (another server sharing the data directory), which this process's store never saw,
// leaves the kept file as it was on disk: the generation read back from the catalogue sends the find to the
// query, which gives the new network.
TEST_F(FileStoreScaleTest, ALearnMadeElsewhereIsFoundAtTheNextFind) {
  const std::string older = Learn(Client(0), "first");
  const std::string newest = Learn(Client(0), "second");
  EXPECT_EQ(newest, Found(Client(0), 0));
  EXPECT_EQ(older, Found(Client(0), -1));

  // The other server's learn, step by step: its file and sidecar, the aging, the new tags.
  std::string elsewhere;
  ASSERT_TRUE(store_.Save_File(kStamp, "made elsewhere", &elsewhere).Ok());
  NetworkTags tags;
  ASSERT_TRUE(Read_Tags_File(newest, &tags, nullptr, /*with_lineage=*/false).Ok());
  ASSERT_EQ(B_OK, Write_Tags_File(elsewhere, NetworkTags{Client(0), tags.created + 1}));
  for (const auto& [leaf, generation] : {std::pair{older, -2}, std::pair{newest, -1}}) {
    const int fd = fs_open(Store_Path(leaf).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(4, fs_write_attr(fd, attribute1, B_INT32_TYPE, 0, &generation, 4));
    fs_close(fd);
  }
  ASSERT_EQ(B_OK, Tag_Network_File(elsewhere, Client(0), 0));

  const uint64 before = FileNetworkStore::Catalogue_Look_Ups();
  EXPECT_EQ(elsewhere, Found(Client(0), 0));
  EXPECT_EQ(newest, Found(Client(0), -1));
  EXPECT_EQ(older, Found(Client(0), -2));
  EXPECT_EQ(before + 3, FileNetworkStore::Catalogue_Look_Ups());
}

// A 2-4-1 network file as the server writes one.
std::string Network_Text(int n) {
  std::string text = "0\n3\n2\n4\n1\n7\n12\n";
  for (int node = 1; node <= 7; ++node) {
    text += "   " + std::to_string(node) + "\n";
    text += node <= 2 ? "1 1\n1 0\n" : "3 0." + std::to_string(100000 + n) + " 0.5 0.9\n1 -0.0001\n";
  }
  for (int link = 0; link < 12; ++link) text += "   " + std::to_string(link) + " 0.25    1    3\n";
  return text;
}

// A store of many networks written as files with their sidecars (as on a restored data directory), placed by
// a first start-up.
class IntactStoreTest : public FileStoreScaleTest {
 protected:
  static constexpr int kNetworks = 10000;

  void SetUp() override {
    FileStoreScaleTest::SetUp();
    const std::string settings = root_.path() + "/home/config/settings/cogniflux/";
    for (int n = 0; n < kNetworks; ++n) {
      const std::string leaf = std::to_string(kStamp + n);
      std::ofstream(settings + leaf) << Network_Text(n);
      std::ofstream(settings + Tags_Leaf(leaf)) << Format_Tags(NetworkTags{Client(n / 5), 1700000000000000000LL + n});
    }
    const StoreReconciliation first = Start(&store_);
    ASSERT_EQ(kNetworks, first.networks_placed);
    ASSERT_EQ(kNetworks, first.files_read);
  }

  // A start-up as a new server's: the volume set again, then Prepare.
  StoreReconciliation Start(FileNetworkStore* store) {
    EXPECT_EQ(B_OK, set_boot_volume_root(root_.path().c_str()));
    StoreReconciliation done;
    EXPECT_TRUE(store->Prepare(&done).Ok());
    return done;
  }
};

TEST_F(IntactStoreTest, ARestartAfterACleanStopReadsNoFileAndServesAsBefore) {
  store_.Stopped_Cleanly();
  const StoreReconciliation again = Start(&store_);
  EXPECT_EQ(0, again.files_read);
  EXPECT_EQ(kNetworks, again.networks_placed);
  EXPECT_EQ(std::to_string(kStamp + 7 * 5 + 4), Found(Client(7), 0));
  EXPECT_EQ(std::to_string(kStamp + 7 * 5), Found(Client(7), -4));
  // The record went at that start: a stop that is not clean (a crash now) leaves the next start everything.
  EXPECT_EQ(kNetworks, Start(&store_).files_read);
}

// What the record does not vouch for is checked in full: a change made while the server was stopped, a
// catalogue written meanwhile, or a start asked to check everything.
TEST_F(IntactStoreTest, AnythingChangedSinceTheCleanStopIsReconciledInFull) {
  const std::string settings = root_.path() + "/home/config/settings/cogniflux/";
  struct Case {
    const char* what;
    std::function<void()> change;
    bool full_reconcile;
    int32 placed;
  };
  const std::vector<Case> cases = {
      {"a network removed by hand",
       [&] {
         unlink((settings + std::to_string(kStamp + 9)).c_str());
         unlink((settings + Tags_Leaf(std::to_string(kStamp + 9))).c_str());
       },
       false, kNetworks - 1},
      {"a sidecar replaced by hand, naming another client",
       [&] {
         const std::string sidecar = settings + Tags_Leaf(std::to_string(kStamp + 20));
         std::ofstream(sidecar + ".new") << Format_Tags(NetworkTags{Client(5), 1700000000000000000LL + 30});
         rename((sidecar + ".new").c_str(), sidecar.c_str());
       },
       false, kNetworks - 2},
      {"the catalogue written",
       [&] {
         const int fd = fs_open(Store_Path(std::to_string(kStamp + 40)).c_str(), O_RDONLY);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(2, fs_write_attr(fd, "note", B_STRING_TYPE, 0, "x", 2));
         fs_close(fd);
       },
       false, kNetworks - 2},
      {"a signature's record written",
       [&] {
         SignatureRecord record;
         record.networks_kept = 6;
         EXPECT_EQ(B_OK, Write_Signature_Record(Client(3), record));
       },
       false, kNetworks - 2},
      {"that record changed in place",
       [&] { std::ofstream(root_.path() + "/home/config/settings/cogniflux/" + Signature_Record_Leaf(Client(3)),
                           std::ios::app) << " "; },
       false, kNetworks - 2},
      {"--full-reconcile", [] {}, true, kNetworks - 2},
  };
  for (const Case& c : cases) {
    store_.Stopped_Cleanly();
    ASSERT_EQ(0, access((root_.path() + "/home/config/settings/cogniflux.clean-stop").c_str(), F_OK)) << c.what;
    c.change();
    FileNetworkStore store(c.full_reconcile);
    const StoreReconciliation done = Start(&store);
    EXPECT_LE(c.placed, done.files_read) << c.what;
    EXPECT_EQ(c.placed, done.networks_placed) << c.what;
  }
  // The file with the new sidecar is client 5's newest, and client 5's oldest went into lost+found.
  EXPECT_EQ(std::to_string(kStamp + 20), Found(Client(5), 0));
  EXPECT_EQ(std::to_string(kStamp + 26), Found(Client(5), -4));
}

// After a clean stop a store this large answers before its files are looked at. A file changed in place
// while the server was stopped (which leaves the directory's names as they were) is still found: by the first
// read of its client, which then waits for the whole start-up, or by the look at every file in the
// background; either way the store is reconciled in full once, as a start without the record would, and the
// reconciliation is reported. Nothing changed: no reconciliation, and the next stop vouches again.
TEST_F(IntactStoreTest, AFileChangedInPlaceWhileStoppedIsFoundAfterTheStoreAnswered) {
  const std::string settings = root_.path() + "/home/config/settings/cogniflux/";
  const std::string cut = std::to_string(kStamp + 7 * 5 + 3);     // client 7's generation -1
  const std::string resigned = std::to_string(kStamp + 20);       // client 4's oldest
  struct Case {
    const char* what;
    std::function<void()> change;
    // Read at once after the start, before anything else; "" when nothing is read until the look is through.
    std::string first_read;
    bool reconciled;
    std::string unreadable;  // the leaf the reconciliation names as a file that thinks cannot load
    int32 placed;            // as the record counts them
  };
  // The cut file is last: what it leaves to say keeps the next stop from vouching. The new sidecar pushes
  // client 5's oldest into lost+found.
  const std::vector<Case> cases = {
      {"nothing changed, read at once", [] {}, Client(7), false, "", kNetworks},
      {"a sidecar rewritten in place naming another client, not read",
       [&] {
         std::ofstream(settings + Tags_Leaf(resigned), std::ios::trunc)
             << Format_Tags(NetworkTags{Client(5), 1700000000000000000LL + 30});
       },
       "", true, "", kNetworks},
      {"a network file cut short in place, read at once",
       [&] { ASSERT_EQ(0, truncate((settings + cut).c_str(), 9)); }, Client(7), true, cut, kNetworks - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reports = std::make_shared<std::vector<StoreReconciliation>>();
    auto reports_mutex = std::make_shared<std::mutex>();
    store_.On_Late_Reconciliation([reports, reports_mutex](const StoreReconciliation& late) {
      const std::lock_guard<std::mutex> lock(*reports_mutex);
      reports->push_back(late);
    });
    store_.Stopped_Cleanly();
    ASSERT_EQ(0, access((root_.path() + "/home/config/settings/cogniflux.clean-stop").c_str(), F_OK));
    c.change();
    const StoreReconciliation done = Start(&store_);
    EXPECT_EQ(0, done.files_read);
    EXPECT_EQ(c.placed, done.networks_placed);
    if (!c.first_read.empty()) {
      std::vector<StoredNetworkInfo> networks;
      ASSERT_TRUE(store_.List(c.first_read, &networks).Ok());
      // Answered from the store as the reconciliation left it when one was due.
      const std::lock_guard<std::mutex> lock(*reports_mutex);
      EXPECT_EQ(c.reconciled ? 1u : 0u, reports->size());
    }
    DeferredStartCheck::Wait();
    store_.On_Late_Reconciliation(nullptr);
    ASSERT_EQ(c.reconciled ? 1u : 0u, reports->size());
    if (!c.reconciled) continue;
    EXPECT_LE(kNetworks - 1, reports->front().files_read);
    std::string unreadable;
    for (const std::string& line : reports->front().unreadable) unreadable += line + "\n";
    EXPECT_EQ(c.unreadable.empty(), unreadable.find(cut + " ") == std::string::npos) << unreadable;
  }
  // The cut file keeps its place and is named as one that thinks cannot load; the sidecar's new client has
  // the file as its newest.
  EXPECT_EQ(cut, Found(Client(7), -1));
  EXPECT_EQ(resigned, Found(Client(5), 0));
}

// A learn at once after the start waits for the look at the files, so that its own new file is never taken
// for one written while the server was stopped: nothing is reconciled, and the learn is the client's newest.
TEST_F(IntactStoreTest, ALearnRightAfterTheStartIsNotTakenForAChangeMadeWhileStopped) {
  auto reconciled = std::make_shared<std::atomic<int>>(0);
  store_.On_Late_Reconciliation([reconciled](const StoreReconciliation&) { ++*reconciled; });
  store_.Stopped_Cleanly();
  EXPECT_EQ(0, Start(&store_).files_read);
  const std::string learned = Learn(Client(3), "learned after the start");
  EXPECT_FALSE(DeferredStartCheck::Running());
  DeferredStartCheck::Wait();
  store_.On_Late_Reconciliation(nullptr);
  EXPECT_EQ(0, reconciled->load());
  EXPECT_EQ(learned, Found(Client(3), 0));
  EXPECT_EQ(std::to_string(kStamp + 3 * 5 + 4), Found(Client(3), -1));
}

}  // namespace
