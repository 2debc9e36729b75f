// The server as a service of the user's manager: it tells the manager when it is ready and what it serves
// (a notification socket the test reads, as systemd's would be).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/messenger.h"
#include "protocol/cogniflux1_interface.h"
#include "protocol/learn_request.h"
#include "protocol/metrics.h"
#include "protocol/protocol.h"
#include "server/base/memory_budget.h"
#include "server/base/memory_estimate.h"
#include "tests/e2e/server_fixture.h"
#include "tests/platform/bus_test_client.h"

namespace e2e {
namespace {

using namespace protocol;

// A datagram socket bound where NOTIFY_SOCKET will point, as the service manager listens on one.
class NotifySocket {
 public:
  NotifySocket() : path_(dir_.File("notify")) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // The next notification, or "" when none comes within `timeout`.
  std::string Next(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, int(timeout.count())) <= 0) return "";
    char buffer[4096];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, size_t(got)) : "";
  }

 private:
  test_support::TempDir dir_{"cfx-notify"};
  std::string path_;
  int fd_ = -1;
};

class ServiceTest : public ServerTest {
 protected:
  // Learns XOR for the test client, `count` times: that many networks in the store.
  void Learn_Networks(int count) {
    for (int i = 0; i < count; ++i) {
      BMessage learn = Learn_Request(kClient, {2, 4, 1}, Xor_Inputs(), Xor_Outputs());
      learn.AddInt32(kRandomSeed, 42 + i);
      ASSERT_EQ(Outcome(learn), "leok");
    }
  }
  // A property of the typed interface, as an unsigned count.
  uint32 Count_Property(const char* name) {
    const messaging_test::BusAnswer got =
        typed_.Call(kCognifluxBusName, kCognifluxPath, "org.freedesktop.DBus.Properties", "Get",
                    {BBusValue::String(kCognifluxInterface), BBusValue::String(name)});
    uint32 value = 0;
    if (got.values.empty() || got.values[0].ItemAt(0).GetUInt32(&value) != B_OK) ADD_FAILURE() << name;
    return value;
  }
  // Waits (bounded) until the typed property `name` reads `wanted`; false when it never does.
  bool Wait_For_Property(const char* name, uint32 wanted) {
    for (int i = 0; i < 300; ++i) {
      if (Count_Property(name) == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Sends `count` envelope thinks (tokens "think-0", ...) and `count` typed Think calls, each of one row; the
  // typed calls' answers fill in while typed_ pumps.
  std::vector<const messaging_test::BusAnswer*> Send_Thinks(int count) {
    std::vector<const messaging_test::BusAnswer*> typed_thinks;
    for (int i = 0; i < count; ++i) {
      BMessage think = Think_Request(kClient, {{0, 1}});
      think.AddString(kRequestToken, ("think-" + std::to_string(i)).c_str());
      Send(think);
      const std::vector<BBusValue> arguments = {BBusValue::String(kClient), BBusValue::Int32(0),
                                                BBusValue::Doubles({0, 1})};
      typed_thinks.push_back(typed_.Start(kCognifluxBusName, kCognifluxPath, kCognifluxInterface, "Think", arguments));
    }
    return typed_thinks;
  }
  // Pumps until each of `answers` has come (bounded).
  void Wait_For_Answers(const std::vector<const messaging_test::BusAnswer*>& answers) {
    typed_.Pump([&] {
      for (const messaging_test::BusAnswer* answer : answers) {
        if (!answer->arrived) return false;
      }
      return true;
    });
  }
  // The client's next `count` replies (fewer when they stop coming), by request token.
  std::map<std::string, std::string> Replies_By_Token(size_t count);

  messaging_test::BusTestClient typed_;
};

// The catalogue is gone, so start-up rebuilds it from the network files before it can serve: the manager
// hears that the store is being reconciled, and READY=1 only once the store holds its networks again, at
// which moment both bus names answer.
TEST_F(ServiceTest, ReadyComesOnceTheStoreIsReconciledAndTheNamesServe) {
  Learn_Networks(3);
  StopServer();
  const std::string catalogue = data_.path() + "/.cogniflux/catalogue.sqlite3";
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((catalogue + suffix).c_str());

  NotifySocket notify;
  ASSERT_TRUE(notify.ok()) << std::strerror(errno);
  server_ = std::make_unique<test_support::ChildProcess>();
  std::string error;
  test_support::ChildOptions child;
  child.env = {{"NOTIFY_SOCKET", notify.path()}};
  ASSERT_TRUE(server_->Start(COGNIFLUX_SERVER_PATH, {"--data-dir", data_.path()}, child, &error)) << error;

  std::vector<std::string> before_ready;
  std::string ready;
  for (std::string note; ready.empty() && !(note = notify.Next(std::chrono::seconds(30))).empty();) {
    if (note.find("READY=1") != std::string::npos) {
      ready = note;
    } else {
      before_ready.push_back(note);
    }
  }
  ASSERT_FALSE(ready.empty()) << "no READY=1 came\n" << server_->Stderr();
  // Read at the moment READY came: the reconciliation has been done and logged already.
  const std::string log = server_->Stderr();
  EXPECT_NE(log.find("there was no catalogue; a new one was made from the network files"), std::string::npos) << log;
  EXPECT_NE(log.find("the store holds 3 networks"), std::string::npos) << log;
  ASSERT_FALSE(before_ready.empty());
  EXPECT_EQ(before_ready.front(), "STATUS=Reconciling the store in " + Settings_Directory());
  EXPECT_EQ(ready, "READY=1\nSTATUS=Serving 3 networks from the store in " + Settings_Directory());

  BMessenger envelope(kServerSignature);
  BMessage ping(four_cc("ping"));
  BMessage answer;
  ASSERT_EQ(envelope.SendMessage(&ping, &answer, 5'000'000, 5'000'000), B_OK);
  EXPECT_EQ(answer.what, kAcknowledgement);
  messaging_test::BusTestClient typed;
  ASSERT_TRUE(typed.ok());
  const messaging_test::BusAnswer think =
      typed.Call(kCognifluxBusName, kCognifluxPath, kCognifluxInterface, "Think",
                 {BBusValue::String(kClient), BBusValue::Int32(0), BBusValue::Doubles({1, 0})});
  EXPECT_EQ(think.error_name, "") << think.error_message;
  ASSERT_EQ(think.values.size(), 1u);
  EXPECT_EQ(think.values[0].DoubleItems().size(), 1u);
}

// The reply's what-code, and its text for an error ("boko: Server quitting").
std::string Described(const BMessage& reply) {
  if (reply.what != kErrorReply) return reply.what == kThinkReply ? "thok" : reply.what == kLearnReply ? "leok" : "?";
  const char* text = reply.FindString(kCognfluxErr);
  return std::string("boko: ") + (text != nullptr ? text : "");
}

std::map<std::string, std::string> ServiceTest::Replies_By_Token(size_t count) {
  std::map<std::string, std::string> replies;
  for (size_t i = 0; i < count; ++i) {
    std::optional<BMessage> reply = Reply(0, std::chrono::seconds(10));
    if (!reply) break;
    const char* token = reply->FindString(kRequestToken);
    replies[token != nullptr ? token : "(no token)"] = Described(*reply);
  }
  return replies;
}

class StopSignalTest : public ServiceTest, public ::testing::WithParamInterface<int> {};

// A quit signal while a long learn trains, a think waits for the memory it holds, and 100 thinks wait in the
// queue (half envelope messages, half typed Think calls): the learn gets "Server quitting", the think in work
// finishes once the learn lets its memory go, every waiting think is told "Server quitting" (the Quitting
// error on the typed interface), and the server ends with status 0 within 10 seconds.
TEST_P(StopSignalTest, EveryRequestIsAnsweredAndTheServerEndsWithStatusZero) {
  Learn_Networks(1);
  // The learn never converges; 260 by 260 neurons hold most of the learns' share of a 48 MiB budget.
  constexpr int64 kBudgetMib = 48;
  const std::vector<double> ones(260, 1.0), zeros(260, 0.0);
  BMessage learn = Learn_Request(kClient, {260, 260}, {ones, ones}, {zeros, ones}, 0.5, 0.9, 0.0001);
  learn.AddInt32(kMaxPasses, 1'000'000);
  learn.AddString(kRequestToken, "learn");
  protocol::LearnRequest fields;
  std::string why;
  ASSERT_TRUE(Read_Learn_Request(learn, 0, &fields, &why)) << why;
  const int64 learn_bytes = Learn_Memory_Estimate(fields) + Message_Memory_Estimate(learn);
  // A think of XOR on as many rows as make it fit the budget, but not beside the learn.
  Vectors rows(200'000, {1, 0});
  BMessage blocker = Think_Request(kClient, rows);
  blocker.AddString(kRequestToken, "blocker");
  const int64 think_bytes = Think_Memory_Estimate({2, 4, 1}, int32(rows.size())) + Message_Memory_Estimate(blocker);
  ASSERT_LE(learn_bytes, Mib_To_Bytes(kBudgetMib) * 3 / 4);
  ASSERT_LE(think_bytes, Mib_To_Bytes(kBudgetMib));
  ASSERT_GT(learn_bytes + think_bytes, Mib_To_Bytes(kBudgetMib));

  StopServer();
  StartServer({"--think-workers", "1", "--memory-budget", std::to_string(kBudgetMib)});
  Send(learn);
  ASSERT_TRUE(Wait_For_Property("RunningLearns", 1));
  Send(blocker);
  ASSERT_TRUE(Wait_For_Property("WaitingThinks", 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(client_->Count(), 0u) << "the think did not wait for the learn's memory";
  const std::vector<const messaging_test::BusAnswer*> typed_thinks = Send_Thinks(50);
  ASSERT_TRUE(Wait_For_Property("WaitingThinks", 100)) << server_->Stderr();

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(server_->Signal(GetParam()));
  const test_support::ChildProcess::Status status = server_->Wait(std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_TRUE(status.exited && status.exit_code == 0) << status.Describe() << "\n" << server_->Stderr();
  EXPECT_LE(took, std::chrono::seconds(10));

  std::map<std::string, std::string> replies = Replies_By_Token(52);
  EXPECT_EQ(replies["learn"], "boko: Server quitting");
  EXPECT_EQ(replies["blocker"], "thok");
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(replies["think-" + std::to_string(i)], "boko: Server quitting") << i;
  }
  EXPECT_EQ(replies.size(), 52u);
  Wait_For_Answers(typed_thinks);
  for (const messaging_test::BusAnswer* answer : typed_thinks) {
    EXPECT_EQ(answer->error_name, kErrorQuitting) << answer->error_message;
    EXPECT_EQ(answer->error_message, kErrServerQuitting);
  }
}

// Calls that reached the server but not yet its loop when the quit signal came (the server was stopped while
// they were sent) are answered by the server, not by the bus's "recipient disconnected": served, or refused
// as it quits.
TEST_F(ServiceTest, CallsThatCameBeforeTheQuitSignalAreAnsweredByTheServer) {
  Learn_Networks(1);
  ASSERT_TRUE(server_->Signal(SIGSTOP));
  const std::vector<const messaging_test::BusAnswer*> typed_thinks = Send_Thinks(100);
  ASSERT_GE(sd_bus_flush(typed_.bus()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the bus daemon hands them on meanwhile
  ASSERT_TRUE(server_->Signal(SIGTERM));
  ASSERT_TRUE(server_->Signal(SIGCONT));
  const test_support::ChildProcess::Status status = server_->Wait(std::chrono::seconds(20));
  EXPECT_TRUE(status.exited && status.exit_code == 0) << status.Describe() << "\n" << server_->Stderr();

  Wait_For_Answers(typed_thinks);
  int refused = 0;
  for (const messaging_test::BusAnswer* answer : typed_thinks) {
    if (answer->error_name.empty()) continue;  // served before the quit
    EXPECT_EQ(answer->error_name, kErrorQuitting) << answer->error_message;
    ++refused;
  }
  EXPECT_GT(refused, 0) << "every call was served before the quit: the test shows nothing";
  std::map<std::string, std::string> replies = Replies_By_Token(100);
  for (int i = 0; i < 100; ++i) {
    const std::string& got = replies["think-" + std::to_string(i)];
    EXPECT_TRUE(got == "thok" || got == "boko: Server quitting" || got == "boko: Server busy: the server is quitting")
        << i << ": " << got;
  }
}

INSTANTIATE_TEST_SUITE_P(QuitSignals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

// How many lines of `log` contain `text`.
size_t Lines_With(const std::string& log, const std::string& text) {
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

// The thinks the summary lines of `log` count ("N thinks in S s, E errors; ..."), added up.
int Summed_Up_Thinks(const std::string& log) {
  int total = 0;
  const std::string prefix = "cogniflux-server: ";
  for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    int count = 0;
    char word[16] = {};
    if (std::sscanf(log.c_str() + at, "cogniflux-server: %d %15s in ", &count, word) == 2 &&
        (std::string(word) == "thinks" || std::string(word) == "think")) {
      total += count;
    }
  }
  return total;
}

struct FloodCase {
  const char* name;
  std::vector<std::string> options;
  bool each_think_logged;
};

void PrintTo(const FloodCase& row, std::ostream* out) { *out << row.name; }

class ThinkFloodTest : public ServiceTest, public ::testing::WithParamInterface<FloodCase> {};

// 2,000 thinks: at the default level none has a line of its own and the log grows by a few summary lines that
// count them all; at --log-level debug each has its line as well. JOURNAL_STREAM naming another file than
// standard error leaves the log on standard error.
TEST_P(ThinkFloodTest, ThinksAreSummedUpAndEachLoggedOnlyAtDebug) {
  constexpr int kThinks = 2000;
  constexpr int kWindow = 200;  // sent before their replies are read, well within the queue's bound
  Learn_Networks(1);
  StopServer();
  test_support::ChildOptions child;
  child.env = {{"JOURNAL_STREAM", "1:1"}};
  StartServer(GetParam().options, child);
  const size_t lines_before = Lines_With(server_->Stderr(), "\n");
  for (int sent = 0; sent < kThinks; sent += kWindow) {
    for (int i = 0; i < kWindow; ++i) Send(Think_Request(kClient, {{1, 0}}));
    for (int i = 0; i < kWindow; ++i) {
      std::optional<BMessage> reply = Reply(0, std::chrono::seconds(30));
      ASSERT_TRUE(reply.has_value()) << "think " << sent + i << " had no reply";
      ASSERT_EQ(reply->what, kThinkReply);
    }
  }
  StopServer();
  const std::string log = server_->Stderr();
  const size_t think_lines = Lines_With(log, "think from \"" + std::string(kClient) + "\": OK");
  EXPECT_EQ(Summed_Up_Thinks(log), kThinks) << log.substr(0, 4000);
  EXPECT_NE(log.find(" 0 errors; mean "), std::string::npos);
  if (GetParam().each_think_logged) {
    EXPECT_EQ(think_lines, size_t(kThinks));
  } else {
    EXPECT_EQ(think_lines, 0u);
    // The summaries (one per 10 s at most) and the quit.
    EXPECT_LE(Lines_With(log, "\n") - lines_before, 10u) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(LogLevels, ThinkFloodTest,
                         ::testing::Values(FloodCase{"Default", {}, false},
                                           FloodCase{"Debug", {"--log-level", "debug"}, true}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// The body of an HTTP/1.0 GET of `path` from 127.0.0.1:`port`, "" when it cannot be had.
std::string Http_Get(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) == ssize_t(request.size())) {
      char buffer[4096];
      for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) response.append(buffer, size_t(got));
    }
  }
  if (fd >= 0) close(fd);
  const size_t body = response.find("\r\n\r\n");
  return response.rfind("HTTP/1.", 0) == 0 && response.find(" 200 ") < body ? response.substr(body + 4) : "";
}

uint64 Metric(const BBusValue& metrics, const std::string& key) {
  BBusValue value;
  uint64 number = 0;
  EXPECT_EQ(metrics.FindValue(key.c_str(), &value), B_OK) << key;
  EXPECT_EQ(value.GetUInt64(&number), B_OK) << key;
  return number;
}

// The last bucket of histogram `key`: how many it has seen.
uint64 Observed(const BBusValue& metrics, const char* key) {
  BBusValue buckets;
  uint64 count = 0;
  EXPECT_EQ(metrics.FindValue(Buckets_Key(key).c_str(), &buckets), B_OK) << key;
  buckets.ItemAt(buckets.CountItems() - 1).GetUInt64(&count);
  return count;
}

// The metrics count what the test sent, learns and thinks, OK and not; the HTTP endpoint and `cogniflux
// metrics` give the same text, written from the property.
TEST_F(ServiceTest, TheMetricsCountTheRequestsAndEveryReaderGetsTheSameText) {
  StopServer();
  StartServer({"--metrics-address", "127.0.0.1:0"});
  int port = 0;
  const std::string log = server_->Stderr();
  const size_t at = log.find("metrics at http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << log;
  ASSERT_EQ(std::sscanf(log.c_str() + at, "metrics at http://127.0.0.1:%d/metrics", &port), 1);

  Learn_Networks(2);
  BMessage unconverged = Learn_Request(kClient, {2, 2, 1}, Xor_Inputs(), Xor_Outputs());
  unconverged.AddInt32(kMaxPasses, 50);
  EXPECT_EQ(Outcome(unconverged), kErrNotConverged);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Outcome(Think_Request(kClient, Xor_Inputs())), "thok");
  EXPECT_EQ(Outcome(Think_Request(kClient, Xor_Inputs(), -3)), kErrEntryNotFound);

  // The property is brought up to date every second; the store's files are counted beside it, at least a second
  // apart.
  BBusValue metrics;
  for (int i = 0; i < 100; ++i) {
    const messaging_test::BusAnswer got =
        typed_.Call(kCognifluxBusName, kCognifluxPath, "org.freedesktop.DBus.Properties", "Get",
                    {BBusValue::String(kCognifluxInterface), BBusValue::String("Metrics")});
    ASSERT_EQ(got.error_name, "") << got.error_message;
    metrics = got.values.at(0).ItemAt(0);
    BBusValue thinks, networks;
    uint64 count = 0, stored = 0;
    if (metrics.FindValue(kMetricThinks, &thinks) == B_OK && thinks.GetUInt64(&count) == B_OK && count == 6 &&
        metrics.FindValue(kMetricStoreNetworks, &networks) == B_OK && networks.GetUInt64(&stored) == B_OK &&
        stored == 2) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::map<std::string, uint64> expected = {
      {kMetricLearnsStarted, 3}, {kMetricLearnsStored, 2}, {kMetricLearnsFailed, 1}, {kMetricLearnsCancelled, 0},
      {kMetricLearnsRunning, 0}, {kMetricThinks, 6},       {kMetricThinkErrors, 1},  {kMetricThinkRows, 20},
      {kMetricBusyRefusals, 0},  {kMetricWaitingLearns, 0}, {kMetricWaitingThinks, 0}, {kMetricStoreNetworks, 2},
      {kMetricReconcileFindings, 0}};
  for (const auto& [key, value] : expected) EXPECT_EQ(Metric(metrics, key), value) << key;
  EXPECT_GT(Metric(metrics, kMetricStoreBytes), 0u);
  EXPECT_EQ(Observed(metrics, kMetricLearnSeconds), 3u);
  EXPECT_EQ(Observed(metrics, kMetricThinkSeconds), 6u);

  const std::string text = Metrics_Text(metrics);
  EXPECT_NE(text.find("\ncogniflux_thinks_total 6\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ncogniflux_think_seconds_bucket{le=\"+Inf\"} 6\n"), std::string::npos) << text;
  EXPECT_EQ(Http_Get(port, "/metrics"), text);
  EXPECT_EQ(Http_Get(port, "/elsewhere"), "");
  int status = 0;
  EXPECT_EQ(Shell(std::string(COGNIFLUX_CLI) + " metrics 2>/dev/null", &status), text);
  EXPECT_EQ(status, 0);
}

// An address the endpoint cannot listen on stops the start, naming the option and the address.
TEST_F(ServiceTest, AMetricsAddressThatCannotBeUsedIsRefusedByName) {
  StopServer();
  for (const char* address : {"nowhere", "127.0.0.1:65536", "127.0.0.1:-1", ":9100", "192.0.2.1:9100"}) {
    test_support::ChildProcess server;
    std::string error;
    ASSERT_TRUE(server.Start(COGNIFLUX_SERVER_PATH, {"--data-dir", data_.path(), "--metrics-address", address}, {},
                             &error))
        << error;
    const test_support::ChildProcess::Status status = server.Wait(std::chrono::seconds(30));
    EXPECT_TRUE(status.exited && status.exit_code == 1) << address << ": " << status.Describe();
    EXPECT_NE(server.Stderr().find(std::string("--metrics-address ") + address), std::string::npos)
        << server.Stderr();
  }
}

}  // namespace
}  // namespace e2e
