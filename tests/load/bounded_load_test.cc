// The bounded load test: one client floods the server with 1000 small learns, sent asynchronously with
// request tokens, while a bystander client keeps sending thinks. The server's threads and resident memory
// are sampled throughout and must stay within what its pools and its memory budget allow; every bystander
// think must be answered within a second; every learn must get exactly one reply, trained or refused with
// the busy text, matched by its token. The same runs with the server started under a descriptor limit of
// 256 (which its pools fit) and of 64 (for which it makes its pools smaller).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "platform/sanitizer_build.h"
#include "protocol/protocol.h"
#include "tests/reliability/live_server.h"
#include "tests/reliability/process_figures.h"
#include "tests/server/reply_collector.h"
#include "tests/support/child_process.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

#ifndef COGNIFLUX_SERVER_PATH
#error "COGNIFLUX_SERVER_PATH must name the cogniflux-server program"
#endif
#ifndef COGNIFLUX_WITH_OPEN_FILE_LIMIT
#error "COGNIFLUX_WITH_OPEN_FILE_LIMIT must name the with_open_file_limit program"
#endif

namespace {

using namespace protocol;
using reliability::Describe_Reply;
using reliability::Process_Status_Figure;
using Clock = std::chrono::steady_clock;

constexpr int kLearns = 1000;
constexpr int kLearnWorkers = 4;
constexpr int kThinkWorkers = 2;
constexpr int kMaxQueued = 300;
constexpr long kMemoryBudgetMib = 256;
constexpr long kMaxQueuedMib = 64;
// Threads beside the workers: the main thread, the one the platform makes in advance and the one that counts the
// store's files for the metrics (plus the sanitizer's own, in those builds).
#if COGNIFLUX_ADDRESS_SANITIZER || COGNIFLUX_THREAD_SANITIZER
constexpr long kOtherThreads = 4;
#else
constexpr long kOtherThreads = 3;
#endif
const std::string kFlood = "application/x-vnd.cogniflux-flood";
const std::string kBystander = "application/x-vnd.cogniflux-bystander";

// One case: the descriptor limit the server starts under (0: the test's own) and the pools it must end with.
struct LimitCase {
  int open_files;
  int learn_workers;
  int think_workers;
  bool pools_shrink;
};

// Starts the server, under `open_files` descriptors when that is not 0, and waits until its loop answers.
bool Start_Server(const LimitCase& limits, const std::string& data_dir, test_support::ChildProcess* server,
                  std::string* error) {
  std::vector<std::string> args = {"--data-dir", data_dir, "--learn-workers", std::to_string(kLearnWorkers),
                                   "--think-workers", std::to_string(kThinkWorkers), "--max-queued",
                                   std::to_string(kMaxQueued), "--max-queued-mib", std::to_string(kMaxQueuedMib),
                                   "--memory-budget", std::to_string(kMemoryBudgetMib), "--max-training-seconds",
                                   "60"};
  std::string program = COGNIFLUX_SERVER_PATH;
  if (limits.open_files > 0) {
    args.insert(args.begin(), {std::to_string(limits.open_files), program});
    program = COGNIFLUX_WITH_OPEN_FILE_LIMIT;
  }
  if (!server->Start(program, args, {}, error)) return false;
  for (int attempt = 0; attempt < 300 && server->Running(); ++attempt) {
    if (server->Wait(std::chrono::milliseconds(0)).exited) break;
    if (reliability::Send_Waiting(BMessage(four_cc("ping")), 2'000'000) == kAcknowledgement) return true;
    snooze(100'000);
  }
  *error = "the server did not come up:\n" + server->Stderr();
  return false;
}

// The highest thread count and resident memory of a process, sampled every few milliseconds.
class Sampler {
 public:
  explicit Sampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            max_threads_ = std::max(max_threads_.load(), Process_Status_Figure(pid, "Threads"));
            max_rss_kib_ = std::max(max_rss_kib_.load(), Process_Status_Figure(pid, "VmRSS"));
            samples_.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~Sampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long Max_Threads() const { return max_threads_; }
  long Max_Rss_Kib() const { return max_rss_kib_; }
  long Samples() const { return samples_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> max_threads_{0};
  std::atomic<long> max_rss_kib_{0};
  std::atomic<long> samples_{0};
  std::thread thread_;
};

// The bystander's thinks, one at a time, each waited for at most a second, until `done`.
struct BystanderRun {
  int sent = 0;
  int answered_in_time = 0;
  std::chrono::milliseconds slowest{0};
  std::vector<std::string> problems;
};

void Run_Bystander(test_support::ReplyCollector* app, const std::atomic<bool>* done, BystanderRun* run) {
  while (!done->load()) {
    const std::string token = "think-" + std::to_string(run->sent++);
    const Clock::time_point sent = Clock::now();
    if (reliability::Send(reliability::Think_Request(kBystander, {{1, 0}, {0, 1}}, token)) != B_OK) {
      run->problems.push_back("send of " + token + " failed");
      return;
    }
    std::optional<BMessage> reply = app->Next(0, std::chrono::seconds(1));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    if (!reply) {
      run->problems.push_back(token + " got no reply within a second");
      return;
    }
    const char* got = reply->FindString(kRequestToken);
    if (Describe_Reply(*reply) != "thok" || got == nullptr || got != token) {
      run->problems.push_back(token + " got " + Describe_Reply(*reply) + " for " + (got ? got : "(no token)"));
      return;
    }
    ++run->answered_in_time;
    run->slowest = std::max(run->slowest, waited);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class BoundedLoadTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(BoundedLoadTest, AThousandLearnsStayWithinThePoolsAndTheBudgetAndABystanderIsServed) {
  const LimitCase limits = GetParam();
  test_support::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  test_support::TempDir data("cogniflux-bounded-load");
  test_support::ChildProcess server;
  std::string error;
  ASSERT_TRUE(Start_Server(limits, data.path(), &server, &error)) << error;
  EXPECT_EQ(server.Stderr().find("the pools are made smaller") != std::string::npos, limits.pools_shrink)
      << server.Stderr();

  test_support::ReplyCollector flood(kFlood.c_str());
  test_support::ReplyCollector bystander(kBystander.c_str());
  ASSERT_EQ(flood.InitCheck(), B_OK);
  ASSERT_EQ(bystander.InitCheck(), B_OK);
  // The bystander's network, before the flood.
  ASSERT_EQ(reliability::Send(reliability::Small_Learn(kBystander, "bystander-learn")), B_OK);
  std::optional<BMessage> trained = bystander.Next(0, std::chrono::seconds(30));
  ASSERT_TRUE(trained.has_value());
  ASSERT_EQ(Describe_Reply(*trained), "leok");

  const long threads_bound = limits.learn_workers + limits.think_workers + kOtherThreads;
  const long rss_before = Process_Status_Figure(server.Pid(), "VmRSS");
  const long rss_bound = rss_before + (kMemoryBudgetMib + kMaxQueuedMib) * 1024;
  const Clock::time_point start = Clock::now();
  Sampler sampler(server.Pid());
  std::atomic<bool> flood_done{false};
  BystanderRun thinks;
  std::thread bystander_thread(Run_Bystander, &bystander, &flood_done, &thinks);

  for (int i = 0; i < kLearns; ++i) {
    const std::string token = "learn-" + std::to_string(i);
    ASSERT_EQ(reliability::Send(reliability::Small_Learn(kFlood, token)), B_OK) << token;
  }
  std::map<std::string, std::vector<std::string>> replies;  // token -> replies
  int received = 0;
  while (received < kLearns) {
    std::optional<BMessage> reply = flood.Next(0, std::chrono::seconds(30));
    if (!reply) break;
    const char* token = reply->FindString(kRequestToken);
    replies[token ? token : "(no token)"].push_back(Describe_Reply(*reply));
    ++received;
  }
  flood_done = true;
  bystander_thread.join();
  sampler.Stop();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  int trained_count = 0, busy = 0;
  for (int i = 0; i < kLearns; ++i) {
    const auto it = replies.find("learn-" + std::to_string(i));
    ASSERT_NE(it, replies.end()) << "learn-" << i << " got no reply";
    ASSERT_EQ(it->second.size(), 1u) << "learn-" << i;
    const std::string& got = it->second.front();
    if (got == "leok") {
      ++trained_count;
    } else {
      EXPECT_EQ(got.rfind("boko: Server busy: ", 0), 0u) << got;
      EXPECT_NE(got.find(" requests are waiting"), std::string::npos) << got;
      ++busy;
    }
  }
  EXPECT_EQ(replies.size(), size_t(kLearns)) << "replies for requests never sent";
  EXPECT_GT(trained_count, 0);
  for (const std::string& problem : thinks.problems) ADD_FAILURE() << "bystander: " << problem;
  EXPECT_GT(thinks.answered_in_time, 0);
  EXPECT_GT(sampler.Samples(), 0);
  EXPECT_LE(sampler.Max_Threads(), threads_bound);
  EXPECT_LE(sampler.Max_Rss_Kib(), rss_bound);

  const test_support::ChildProcess::Status status = server.Wait(std::chrono::milliseconds(0));
  EXPECT_TRUE(status.timed_out) << "the server ended: " << status.Describe() << "\n" << server.Stderr();
  server.Signal(SIGTERM);
  const test_support::ChildProcess::Status stopped = server.Wait(std::chrono::seconds(30));
  EXPECT_TRUE(stopped.exited && stopped.exit_code == 0) << stopped.Describe() << "\n" << server.Stderr();

  std::printf("bounded load figures (open files %s): %d learns in %.1f s, %d trained, %d refused busy; "
              "bystander thinks %d answered, slowest %lld ms; threads at most %ld (bound %ld); VmRSS before "
              "%ld KiB, at most %ld KiB (bound %ld KiB); %ld samples\n",
              limits.open_files > 0 ? std::to_string(limits.open_files).c_str() : "unchanged", kLearns, seconds,
              trained_count, busy, thinks.answered_in_time, static_cast<long long>(thinks.slowest.count()),
              sampler.Max_Threads(), threads_bound, rss_before, sampler.Max_Rss_Kib(), rss_bound,
              sampler.Samples());
}

INSTANTIATE_TEST_SUITE_P(OpenFileLimits, BoundedLoadTest,
                         ::testing::Values(LimitCase{0, kLearnWorkers, kThinkWorkers, false},
                                           LimitCase{256, kLearnWorkers, kThinkWorkers, false},
                                           LimitCase{64, 1, 1, true}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                           return info.param.open_files > 0 ? "OpenFiles" + std::to_string(info.param.open_files)
                                                            : std::string("OpenFilesUnchanged");
                         });

}  // namespace
