// What keeps the file store's work in proportion to one client's networks, not to the whole store: the
// index its queries use, the system calls of a listing, the look-ups its thinks share, and the work of a
// start-up on an intact store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/query.h"
#include "platform/volume.h"
#include "server/base/status.h"
#include "server/store/file_network_store.h"
#include "server/store/network_queries.h"
#include "server/store/settings_directory.h"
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
  // some 1,600 calls, 665 of them readlink.
  EXPECT_LE(total, 5 * 60) << text;
  EXPECT_EQ(0u, calls.count("readlink")) << text;
  EXPECT_LE(calls.count("fcntl") ? calls.at("fcntl") : 0, 4) << text;
}

}  // namespace
