// The memory of a learn through the server: a private dbus-daemon and the real cogniflux-server on a scratch
// data directory, a learn of 3500 patterns into a 784-512-256-10 network (one pass, every failure tolerated,
// so that it converges and saves), alone and four at once from four clients, each run in a fresh server.
// Reads VmRSS of /proc/<pid>/status before the learn (idle), VmHWM after it (the peak) and VmRSS after it,
// and prints them beside the bytes the learn must hold: its request's pattern values, its weights and the
// trainer's state (the weights and their per-pass snapshot, 16 bytes a link). Prints each target's ratio, and
// how much of the RSS after the learn is anonymous memory (RssAnon) beyond that of the idle server: the rest
// are pages of the program and its libraries that the learn's code paths read in from their files.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "platform/bus_name.h"
#include "platform/message.h"
#include "platform/messenger.h"
#include "protocol/protocol.h"
#include "tests/server/reply_collector.h"
#include "tests/support/child_process.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace {

const std::vector<int> kLayers = {784, 512, 256, 10};
constexpr int kPatterns = 3500;

BMessage Learn(const std::string& signature) {
  using namespace protocol;
  BMessage m(kLearnRequest);
  m.AddString(kSignatureApp, signature.c_str());
  m.AddDouble(kLearningRate, 0.3);
  m.AddDouble(kMomentumTerm, 0.5);
  m.AddDouble(kTolerance, 0.01);
  for (int size : kLayers) m.AddInt32(kNeuronsInLayer, size);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> value(0.0, 1.0);
  std::vector<double> vector(std::size_t(kLayers.front()));
  for (int p = 0; p < kPatterns; ++p) {
    for (double& v : vector) v = value(rng);
    m.AddData(kInputValues, B_DOUBLE_TYPE, vector.data(), ssize_t(kLayers.front() * sizeof(double)));
  }
  vector.resize(std::size_t(kLayers.back()));
  for (int p = 0; p < kPatterns; ++p) {
    for (double& v : vector) v = value(rng);
    m.AddData(kOutputValues, B_DOUBLE_TYPE, vector.data(), ssize_t(kLayers.back() * sizeof(double)));
  }
  m.AddInt32(kMaxPasses, 1);
  m.AddInt32(kToleratedFailures, kPatterns);
  m.AddInt32(kRandomSeed, 5);
  return m;
}

// A field of /proc/<pid>/status in bytes (its kB figure), or -1.
double Status_Bytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stod(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

struct Figures {
  double idle = -1;
  double peak = -1;
  double after = -1;
  double idle_anonymous = -1;
  double after_anonymous = -1;
};

// One fresh server, `learns` learns at once from as many clients; the figures of the server process.
bool Measure(test_support::PrivateBus& bus, int learns, Figures* figures) {
  test_support::TempDir data("cogniflux-learn-memory-bench");
  std::string name;
  bus_name_for_signature(protocol::kServerSignature, &name);
  test_support::ChildProcess server;
  std::string error;
  if (!server.Start(COGNIFLUX_SERVER_PATH, {"--data-dir", data.path()}, {}, &error) ||
      !bus.WaitForName(name, std::chrono::seconds(30))) {
    std::fprintf(stderr, "learn_memory_bench: the server did not start %s\n", error.c_str());
    return false;
  }
  std::vector<std::unique_ptr<test_support::ReplyCollector>> clients;
  std::vector<BMessage> requests;
  for (int c = 0; c < learns; ++c) {
    const std::string signature = "application/x-vnd.cogniflux-memory-" + std::to_string(c);
    clients.push_back(std::make_unique<test_support::ReplyCollector>(signature.c_str()));
    requests.push_back(Learn(signature));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  figures->idle = Status_Bytes(server.Pid(), "VmRSS");
  figures->idle_anonymous = Status_Bytes(server.Pid(), "RssAnon");
  bool ok = true;
  {
    std::vector<std::thread> threads;
    for (int c = 0; c < learns; ++c) {
      threads.emplace_back([&, c] {
        BMessenger messenger(protocol::kServerSignature);
        if (messenger.SendMessage(&requests[std::size_t(c)]) != B_OK) {
          ok = false;
          return;
        }
        for (;;) {
          std::optional<BMessage> reply = clients[std::size_t(c)]->Next(0, std::chrono::seconds(300));
          if (!reply) {
            ok = false;
            return;
          }
          if (reply->what == protocol::kLearnReply) return;
          if (reply->what == protocol::kErrorReply) {
            std::fprintf(stderr, "learn_memory_bench: %s\n", reply->FindString(protocol::kCognfluxErr));
            ok = false;
            return;
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the worker ends just after its reply
  figures->peak = Status_Bytes(server.Pid(), "VmHWM");
  figures->after = Status_Bytes(server.Pid(), "VmRSS");
  figures->after_anonymous = Status_Bytes(server.Pid(), "RssAnon");
  server.Signal(SIGTERM);
  server.Wait(std::chrono::seconds(60));
  return ok;
}

}  // namespace

int main() {
  test_support::PrivateBus bus;
  if (!bus.ok()) {
    std::fprintf(stderr, "learn_memory_bench: no private bus: %s\n", bus.error().c_str());
    return 1;
  }
  long long links = 0;
  for (std::size_t l = 1; l < kLayers.size(); ++l) links += static_cast<long long>(kLayers[l - 1]) * kLayers[l];
  const double request = double(kPatterns) * double(kLayers.front() + kLayers.back()) * sizeof(double);
  const double weights = double(links) * sizeof(double);
  const double trainer = 2 * weights;
  const double mb = 1e6;
  std::printf("A 784-512-256-10 learn of %d patterns: %.1f MB of pattern values, %.1f MB of weights, %.1f MB of "
              "trainer state\n\n",
              kPatterns, request / mb, weights / mb, trainer / mb);
  std::vector<std::vector<std::string>> rows;
  for (int learns : {1, 4}) {
    Figures f;
    if (!Measure(bus, learns, &f)) return 1;
    const double held = learns * (request + weights + trainer);
    rows.push_back({std::to_string(learns), bench::Fixed(f.idle / mb, 1), bench::Fixed(f.peak / mb, 1),
                    bench::Fixed(f.after / mb, 1), bench::Fixed(held / mb, 1), bench::Fixed(f.peak / held, 2),
                    bench::Fixed((f.peak - f.idle) / held, 2), bench::Fixed(f.after / f.idle, 2),
                    bench::Fixed((f.after_anonymous - f.idle_anonymous) / mb, 1)});
  }
  bench::Markdown_Table({"learns at once", "idle RSS MB", "peak (VmHWM) MB", "RSS after MB",
                         "request + weights + trainer MB", "peak / held (target <= 2)",
                         "(peak - idle) / held", "after / idle (target <= 1.10)", "anonymous after - idle MB"},
                        rows);
  return 0;
}
