// Bounded work tests against a live server: a learn or a think whose memory estimate passes the budget is
// refused before anything is built (the server's resident peak, VmHWM, does not move, and the store keeps
// what it had); the learns' share of the budget leaves a think room beside two long trainings; one
// client's long queue does not hold back another client's first learn; a learn frees its message before
// it trains; and the bytes of the waiting requests are bounded as well as their number.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sanitizer_build.h"
#include "protocol/protocol.h"
#include "tests/reliability/live_server.h"
#include "tests/reliability/live_server_test.h"
#include "tests/reliability/process_figures.h"
#include "tests/server/reply_collector.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace protocol;
using reliability::Describe_Reply;
using reliability::Process_Status_Figure;
using reliability::Vectors;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kClient = "application/x-vnd.cogniflux-bounded";
constexpr const char* kOther = "application/x-vnd.cogniflux-bounded-other";
// Growth of the resident peak that no refused request may cause: the refused ones would take tens or
// hundreds of MiB.
constexpr long kPeakSlackKib = 8 * 1024;

// A layer of `width` neurons all at `value`.
std::vector<double> Layer(int width, double value) { return std::vector<double>(size_t(width), value); }

// A learn on one pattern of a network with one layer of `width` inputs and `width` outputs: it converges
// in its first pass (the inputs 0 give every output 0.5, the targets).
BMessage Square_Learn(const char* signature, int32 width, const std::string& token = "") {
  return reliability::Learn_Request(signature, {width, width}, {Layer(width, 0)}, {Layer(width, 0.5)}, token);
}

// A learn that never converges (one input, two opposite targets) and so trains for all its `passes`.
BMessage Endless_Learn(const char* signature, std::vector<int32> layers, int32 passes, const std::string& token) {
  const int32 in = layers.front(), out = layers.back();
  return reliability::Learn_Request(signature, layers, {Layer(in, 1), Layer(in, 1)}, {Layer(out, 0), Layer(out, 1)},
                                    token, 1, passes);
}

class BoundedWorkTest : public reliability::LiveServerTest {
 protected:
  BoundedWorkTest() : LiveServerTest(kClient, "cogniflux-bounded") {}

  // A restart stops the server that runs first, so that its last requests end as they would.
  void Start_Server(const std::vector<std::string>& options) {
    if (server_) server_->Stop();
    LiveServerTest::Start_Server(options);
  }
  long Peak_Kib() const { return Process_Status_Figure(server_->Pid(), "VmHWM"); }

  // Sends `request` and gives the description of its reply ("(no reply)" when none comes in time).
  std::string Ask(BMessage request, test_support::ReplyCollector* app = nullptr, seconds limit = seconds(60)) {
    if (reliability::Send(std::move(request)) != B_OK) return "(send failed)";
    std::optional<BMessage> reply = (app ? app : client_.get())->Next(0, limit);
    return reply ? Describe_Reply(*reply) : "(no reply)";
  }
};

// A learn is weighed before anything is built: one that can never fit the learns' share of the budget
// (48 of 64 MiB) is refused with both figures, one that fits is trained.
TEST_F(BoundedWorkTest, ALearnLargerThanTheBudgetIsRefusedBeforeBuilding) {
  struct Case {
    int32 width;
    std::string reply;  // the whole reply, or the start of it up to the estimate and its end after it
    std::string reply_end;
  };
  const std::vector<Case> cases = {
      {1000, "boko: Network too large: the learn needs about ", " MiB, the memory budget for learns is 48 MiB "
       "(a share of the server's --memory-budget)"},
      {3162, "boko: Network too large: the learn needs about ", " MiB, the memory budget for learns is 48 MiB "
       "(a share of the server's --memory-budget)"},
      {100, "leok", ""},
  };
  Start_Server({"--memory-budget", "64"});
  for (const Case& c : cases) {
    SCOPED_TRACE("layers " + std::to_string(c.width) + "," + std::to_string(c.width));
    const long peak_before = Peak_Kib();
    const std::string reply = Ask(Square_Learn(kClient, c.width));
    EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << reply;
    if (!c.reply_end.empty()) {
      ASSERT_GT(reply.size(), c.reply.size() + c.reply_end.size()) << reply;
      EXPECT_EQ(reply.substr(reply.size() - c.reply_end.size()), c.reply_end) << reply;
      // The figure is the estimate: about 400 bytes a link, far above the budget.
      const long mib = std::stol(reply.substr(c.reply.size()));
      EXPECT_GT(mib, long(c.width) * c.width * 380 / (1024 * 1024)) << reply;
      EXPECT_LT(Peak_Kib() - peak_before, kPeakSlackKib) << "the refused learn took memory";
    }
  }
  EXPECT_EQ(reliability::Store_Leaves(data_.path()).size(), 1u) << "only the learn that fitted is stored";
}

// A think is weighed from the stored network's shape before the network is loaded: a network trained under
// a large budget is refused under a small one, and is still there, whole, under a large one again.
TEST_F(BoundedWorkTest, AThinkLargerThanTheBudgetIsRefusedBeforeLoading) {
  constexpr int32 kWidth = 316;  // about 23 MiB loaded, 40 MiB in training
  Start_Server({"--memory-budget", "1024"});
  ASSERT_EQ(Ask(Square_Learn(kClient, kWidth)), "leok");
  const Vectors inputs = {Layer(kWidth, 0.5)};

  Start_Server({"--memory-budget", "16"});
  const long peak_before = Peak_Kib();
  const std::string reply = Ask(reliability::Think_Request(kClient, inputs));
  const std::string start = "boko: Network too large: the think needs about ";
  const std::string end = " MiB, the memory budget is 16 MiB";
  EXPECT_EQ(reply.substr(0, start.size()), start) << reply;
  ASSERT_GT(reply.size(), start.size() + end.size()) << reply;
  EXPECT_EQ(reply.substr(reply.size() - end.size()), end) << reply;
  EXPECT_GT(std::stol(reply.substr(start.size())), 20) << reply;
  EXPECT_LT(Peak_Kib() - peak_before, kPeakSlackKib) << "the refused think loaded the network";

  Start_Server({"--memory-budget", "1024"});
  EXPECT_EQ(Ask(reliability::Think_Request(kClient, inputs)), "thok");
}

// Learns hold at most three quarters of the budget: with two learn workers, two long trainings of about
// 30 MiB each under a budget of 64 MiB run one at a time, so a think of about 11 MiB is served at once
// beside them (without the share both would run and the think would wait for one to end).
TEST_F(BoundedWorkTest, LongLearnsLeaveAThinkItsShareOfTheBudget) {
  test_support::ReplyCollector other(kOther);
  ASSERT_EQ(other.InitCheck(), B_OK);
  Start_Server({"--memory-budget", "64", "--learn-workers", "2", "--think-workers", "1"});
  ASSERT_EQ(Ask(Square_Learn(kOther, 200), &other), "leok");

  for (const char* token : {"long-1", "long-2"}) {
    ASSERT_EQ(reliability::Send(Endless_Learn(kClient, {260, 260}, 15000, token)), B_OK);
  }
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(Ask(reliability::Think_Request(kOther, {Layer(200, 0.5)}), &other, seconds(1)), "thok");
  EXPECT_EQ(client_->Count(), 0u) << "the long learns ended before the think was answered: they were too short";
  // They have shown what they had to: cancel them rather than wait for their passes.
  BMessage cancel(kCancelRequest);
  cancel.AddString(kSignatureApp, kClient);
  EXPECT_EQ(reliability::Send_Waiting(std::move(cancel)), kCancelReply);
  for (int i = 0; i < 2; ++i) {
    std::optional<BMessage> reply = client_->Next(0, seconds(120));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(Describe_Reply(*reply), std::string("boko: ") + kErrTrainingCancelled);
  }
}

// A learn that waits for memory behind another is cancelled at once: with two learn workers and a budget of
// 64 MiB, a second learn of about 30 MiB waits for the first to end, and a cancel of it is answered within a
// second, while the first trains on.
TEST_F(BoundedWorkTest, ALearnWaitingForMemoryIsCancelledAtOnce) {
  Start_Server({"--memory-budget", "64", "--learn-workers", "2"});
  ASSERT_EQ(reliability::Send(Endless_Learn(kClient, {260, 260}, 15000, "holding")), B_OK);
  std::this_thread::sleep_for(milliseconds(200));  // it has taken its memory
  ASSERT_EQ(reliability::Send(Endless_Learn(kClient, {260, 260}, 15000, "waiting")), B_OK);
  std::this_thread::sleep_for(milliseconds(200));  // the second worker has taken it and waits
  for (const char* token : {"waiting", "holding"}) {
    SCOPED_TRACE(token);
    BMessage cancel(kCancelRequest);
    cancel.AddString(kSignatureApp, kClient);
    cancel.AddString(kRequestToken, token);
    ASSERT_EQ(reliability::Send_Waiting(std::move(cancel)), kCancelReply);
    std::optional<BMessage> reply = client_->Next(0, seconds(1));
    ASSERT_TRUE(reply.has_value()) << "no answer within a second of the cancel";
    EXPECT_STREQ(reply->FindString(kRequestToken), token);
    EXPECT_EQ(Describe_Reply(*reply), std::string("boko: ") + kErrTrainingCancelled);
  }
}

// With one learn worker and one client's 30 learns waiting, another client's first learn is served next
// in turn, long before the queue of the first drains.
TEST_F(BoundedWorkTest, AnotherClientsFirstLearnIsServedBeforeALongQueueDrains) {
  constexpr int kQueued = 30;
  test_support::ReplyCollector other(kOther);
  ASSERT_EQ(other.InitCheck(), B_OK);
  Start_Server({"--learn-workers", "1"});
  for (int i = 0; i < kQueued; ++i) {
    ASSERT_EQ(reliability::Send(Endless_Learn(kClient, {20, 50, 20}, 5000, "queued-" + std::to_string(i))), B_OK);
  }
  EXPECT_EQ(Ask(reliability::Small_Learn(kOther, "first"), &other), "leok");
  const size_t before = client_->Count();
  EXPECT_LE(before, 3u) << "learns of the long queue served before the other client's first";
  for (int i = 0; i < kQueued; ++i) {
    std::optional<BMessage> reply = client_->Next(0, seconds(60));
    ASSERT_TRUE(reply.has_value()) << i << " of " << kQueued;
    EXPECT_EQ(Describe_Reply(*reply), "boko: Training did not converge");
  }
  std::printf("fairness figures: %zu of %d queued learns answered before the other client's first\n", before,
              kQueued);
}

// A learn keeps only the fields it uses: a message padded with 4 M empty items (about 128 MiB decoded) is
// freed once its fields are read, so while the network trains the server holds little more than before.
TEST_F(BoundedWorkTest, ALearnFreesItsMessageBeforeTraining) {
#if COGNIFLUX_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in its quarantine: the resident memory cannot show it";
#endif
  constexpr int kPadding = 4 << 20;
  Start_Server({});
  // A small network that trains for seconds: the training itself holds almost nothing.
  BMessage request = Endless_Learn(kClient, {20, 50, 20}, 1'000'000, "padded");
  request.AddInt32(kProgressInterval, 100);
  for (int i = 0; i < kPadding; ++i) request.AddData("padding", B_RAW_TYPE, nullptr, 0);
  const long rss_before = server_->Resident_Kib();
  ASSERT_EQ(reliability::Send(std::move(request)), B_OK);
  std::optional<BMessage> progress = client_->Next(kLearnProgress, seconds(60));
  ASSERT_TRUE(progress.has_value()) << "no progress message: the training did not start";
  std::this_thread::sleep_for(milliseconds(200));
  const long rss_training = server_->Resident_Kib();
  // The message would hold 128 MiB (more in sanitizer builds, with their shadow memory).
  EXPECT_LT(rss_training - rss_before, 64 * 1024) << "VmRSS before " << rss_before << " KiB, training "
                                                 << rss_training << " KiB";
  std::printf("decode figures: VmRSS before %ld KiB, while training %ld KiB, peak %ld KiB\n", rss_before,
              rss_training, Peak_Kib());
}

// Taking in a message costs memory in proportion to its items: one that the memory left cannot hold is
// refused with the bus's NoMemory error, and the server serves on.
TEST_F(BoundedWorkTest, AMessageTooLargeForTheMemoryLeftIsRefusedAndTheServerServesOn) {
#if COGNIFLUX_ADDRESS_SANITIZER || COGNIFLUX_THREAD_SANITIZER
  GTEST_SKIP() << "a sanitizer's shadow memory fills the address space that the test bounds";
#endif
  constexpr int kPadding = 4 << 20;  // 16 MiB on the bus; 128 MiB and more taken in
  Start_Server({});
  ASSERT_EQ(Ask(reliability::Small_Learn(kClient)), "leok");
  const std::vector<double> inputs = {1, 0};
  // Room for the message as it arrives and for a think, not for the items decoded.
  const rlim_t bound = rlim_t(Process_Status_Figure(server_->Pid(), "VmSize") + 48 * 1024) * 1024;
  const rlimit limit{bound, bound};
  ASSERT_EQ(prlimit(server_->Pid(), RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);
  BMessage padded = reliability::Think_Request(kClient, {inputs});
  for (int i = 0; i < kPadding; ++i) padded.AddData("padding", B_RAW_TYPE, nullptr, 0);
  EXPECT_EQ(reliability::Send_Waiting(std::move(padded)), 0u);  // an error, not a reply
  EXPECT_TRUE(server_->Running()) << server_->Stderr();
  EXPECT_EQ(Ask(reliability::Think_Request(kClient, {inputs})), "thok");
}

// The waiting requests are bounded in bytes too: behind a long training, under a bound of 1 MiB, two
// learns of about 470 KiB each wait, and the next ones are refused at once with the busy text.
TEST_F(BoundedWorkTest, TheQueueIsBoundedInBytes) {
  constexpr int32 kInputs = 60'000;  // 480 000 bytes of inputs
  Start_Server({"--learn-workers", "1", "--max-queued-mib", "1"});
  ASSERT_EQ(reliability::Send(Endless_Learn(kClient, {260, 260}, 15000, "long")), B_OK);
  std::this_thread::sleep_for(milliseconds(200));  // the worker has taken it
  for (int i = 0; i < 4; ++i) {
    const std::string token = "wide-" + std::to_string(i);
    ASSERT_EQ(reliability::Send(reliability::Learn_Request(kClient, {kInputs, 1}, {Layer(kInputs, 0)},
                                                           {Layer(1, 0.5)}, token)),
              B_OK);
  }
  std::map<std::string, std::string> replies;
  auto take_replies = [&](int count) {
    for (int i = 0; i < count; ++i) {
      std::optional<BMessage> reply = client_->Next(0, seconds(60));
      ASSERT_TRUE(reply.has_value()) << i;
      replies[reply->FindString(kRequestToken)] = Describe_Reply(*reply);
    }
  };
  take_replies(2);  // the two refused at once
  // The long learn has kept the two others waiting long enough: cancel it rather than wait for its passes.
  BMessage cancel(kCancelRequest);
  cancel.AddString(kSignatureApp, kClient);
  cancel.AddString(kRequestToken, "long");
  EXPECT_EQ(reliability::Send_Waiting(std::move(cancel)), kCancelReply);
  take_replies(3);
  const std::map<std::string, std::string> expected = {
      {"long", std::string("boko: ") + kErrTrainingCancelled},
      {"wide-0", "leok"},
      {"wide-1", "leok"},
      {"wide-2", "boko: Server busy: the 2 requests waiting hold 1 MiB"},
      {"wide-3", "boko: Server busy: the 2 requests waiting hold 1 MiB"},
  };
  EXPECT_EQ(replies, expected);
}

// A request refused as busy was not served, so the client's retry with the same token is served, not
// answered with the refusal again.
TEST_F(BoundedWorkTest, ARetryOfARequestRefusedAsBusyIsServed) {
  Start_Server({"--learn-workers", "1", "--max-queued", "1"});
  ASSERT_EQ(reliability::Send(Endless_Learn(kClient, {20, 50, 20}, 100'000, "long")), B_OK);
  std::this_thread::sleep_for(milliseconds(200));  // the worker has taken it
  ASSERT_EQ(reliability::Send(Endless_Learn(kClient, {20, 50, 20}, 2000, "waiting")), B_OK);
  EXPECT_EQ(Ask(reliability::Small_Learn(kClient, "retried")), "boko: Server busy: 1 requests are waiting");
  std::map<std::string, std::string> replies;
  for (int i = 0; i < 2; ++i) {
    std::optional<BMessage> reply = client_->Next(0, seconds(60));
    ASSERT_TRUE(reply.has_value()) << i;
    replies[reply->FindString(kRequestToken)] = Describe_Reply(*reply);
  }
  EXPECT_EQ(replies["long"], "boko: Training did not converge");
  EXPECT_EQ(replies["waiting"], "boko: Training did not converge");
  EXPECT_EQ(Ask(reliability::Small_Learn(kClient, "retried")), "leok");
}

}  // namespace
