// The memory of a learn through the server: a private dbus-daemon and the real cogniflux-server on a scratch
// data directory, a learn of 3500 patterns into a 784-512-256-10 network (one pass, every failure tolerated,
// so that it converges and saves), alone and four at once from four clients, each run in a fresh server.
// Reads VmRSS of /proc/<pid>/status before the learn (idle), VmHWM after it (the peak) and VmRSS after it,
// and prints them beside the bytes the learn must hold: its request's pattern values, its weights and the
// trainer's state (the weights and their per-pass snapshot, 16 bytes a link). Prints each target's ratio, and
// how much of the RSS after the learn is anonymous memory (RssAnon) beyond that of the idle server: the rest
// are pages of the program and its libraries that the learn's code paths read in from their files.
//
// With --calibrate it prints instead, for the shapes of the memory estimate's calibration table
// (docs/operations.md), the peak of one learn above the idle server beside the server's estimate of it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_report.h"
#include "platform/bus_name.h"
#include "platform/message.h"
#include "platform/messenger.h"
#include "protocol/learn_request.h"
#include "protocol/protocol.h"
#include "server/base/memory_estimate.h"
#include "tests/server/reply_collector.h"
#include "tests/support/child_process.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace {

const std::vector<int> kLayers = {784, 512, 256, 10};
constexpr int kPatterns = 3500;

// The learn: one pass over `patterns` patterns of values in [0, 1], every failure tolerated, so that it
// converges and saves. A learning rate of 1e300 makes the steps of a long pass overflow, which sends the
// training to the object path: the largest learn of its shape.
struct Shape {
  std::vector<int> layers;
  int patterns;
  double learning_rate = 0.3;
};

BMessage Learn(const std::string& signature, const Shape& shape) {
  using namespace protocol;
  BMessage m(kLearnRequest);
  m.AddString(kSignatureApp, signature.c_str());
  m.AddDouble(kLearningRate, shape.learning_rate);
  m.AddDouble(kMomentumTerm, 0.5);
  m.AddDouble(kTolerance, 0.01);
  for (int size : shape.layers) m.AddInt32(kNeuronsInLayer, size);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> value(0.0, 1.0);
  for (const auto& [field, width] : {std::pair{kInputValues, shape.layers.front()}, {kOutputValues, shape.layers.back()}}) {
    std::vector<double> vector(static_cast<std::size_t>(width));
    for (int p = 0; p < shape.patterns; ++p) {
      for (double& v : vector) v = value(rng);
      m.AddData(field, B_DOUBLE_TYPE, vector.data(), ssize_t(width * sizeof(double)));
    }
  }
  m.AddInt32(kMaxPasses, 1);
  m.AddInt32(kToleratedFailures, shape.patterns);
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

// One fresh server, `learns` learns of `shape` at once from as many clients; the figures of the server process.
bool Measure(test_support::PrivateBus& bus, int learns, const Shape& shape, Figures* figures) {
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
    requests.push_back(Learn(signature, shape));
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

// The calibration table: each shape's peak above the idle server, in MiB, beside the server's estimate.
int Calibrate(test_support::PrivateBus& bus) {
  const std::vector<Shape> shapes = {
      {{100, 100}, 1},       {{316, 316}, 1},     {{1000, 1000}, 1},   {{2000, 2000}, 1},
      {{3162, 3162}, 1},     {{100, 1000, 100}, 1}, {{10, 10000, 10}, 1}, {{10, 10}, 3000},
      {{100, 100}, 3000},    {{1000, 10}, 3000},  {{784, 512, 256, 10}, 3500},
      {{784, 512, 256, 10}, 3500, 1e300},
  };
  const double mib = 1024.0 * 1024.0;
  std::vector<std::vector<std::string>> rows;
  for (const Shape& shape : shapes) {
    Figures f;
    if (!Measure(bus, 1, shape, &f)) return 1;
    protocol::LearnRequest fields;
    fields.layers.assign(shape.layers.begin(), shape.layers.end());
    fields.inputs.resize(std::size_t(shape.patterns) * std::size_t(shape.layers.front()));
    fields.outputs.resize(std::size_t(shape.patterns) * std::size_t(shape.layers.back()));
    std::string layers;
    long long links = 0;
    for (std::size_t l = 0; l < shape.layers.size(); ++l) {
      layers += (l > 0 ? "," : "") + std::to_string(shape.layers[l]);
      if (l > 0) links += static_cast<long long>(shape.layers[l - 1]) * shape.layers[l];
    }
    const double estimate = double(Learn_Memory_Estimate(fields));
    if (shape.learning_rate > 1) layers += " (object path)";
    rows.push_back({layers, std::to_string(links), std::to_string(shape.patterns),
                    bench::Fixed((f.peak - f.idle) / mib, 1), bench::Fixed(estimate / mib, 1),
                    bench::Fixed(estimate / (f.peak - f.idle), 2)});
  }
  bench::Markdown_Table({"layers", "links", "patterns", "learn: peak above idle MiB", "learn: estimate MiB",
                         "estimate / measured"},
                        rows);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  test_support::PrivateBus bus;
  if (!bus.ok()) {
    std::fprintf(stderr, "learn_memory_bench: no private bus: %s\n", bus.error().c_str());
    return 1;
  }
  if (argc > 1 && std::string(argv[1]) == "--calibrate") return Calibrate(bus);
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
    if (!Measure(bus, learns, Shape{kLayers, kPatterns}, &f)) return 1;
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
