// The memory of a learn through the server: a private dbus-daemon and the real cogniflux-server on a scratch
// data directory, a learn of 3500 patterns into a 784-512-256-10 network (one pass, every failure tolerated,
// so that it converges and saves), alone and four at once from four clients, each run in a fresh server.
// Reads VmRSS of /proc/<pid>/status before the learn (idle, where the peak is set back to), VmHWM after it (the
// peak) and VmRSS after it,
// and prints them beside the bytes the learn must hold: its request's pattern values, its weights and the
// trainer's state (the weights and their per-pass snapshot, 16 bytes a link). Prints each target's ratio, and
// how much of the RSS after the learn is anonymous memory (RssAnon) beyond that of the idle server: the rest
// are pages of the program and its libraries that the learn's code paths read in from their files.
//
// With --calibrate it prints instead, for the shapes of the memory estimate's calibration table
// (docs/operations.md), the peak of one learn above the idle server beside the server's estimate of it: on the
// trainer's arrays and on the object path, with the patterns in the message and in a sealed memfd, with a
// validation fraction and from a warm start.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "platform/bus_value.h"
#include "platform/bus_value_codec.h"
#include "platform/mapped_bytes.h"
#include "platform/message.h"
#include "platform/messenger.h"
#include "protocol/cogniflux1_interface.h"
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
// converges and saves. A learning rate of 1e300 makes the steps overflow, which sends the training to the
// object path. `mapped` sends the patterns in a sealed memfd through the typed interface (LearnAndWait,
// settings key "data"); `validation_fraction` holds that share out; `warm_start` first learns the same shape
// (not measured) and then measures a learn that starts from it.
struct Shape {
  std::vector<int> layers;
  int patterns;
  double learning_rate = 0.3;
  bool mapped = false;
  double validation_fraction = 0;  // 0: none
  bool warm_start = false;
  bool typed = false;  // sent through LearnAndWait (always so when mapped)
};

BMessage Learn(const std::string& signature, const Shape& shape, bool warm = false) {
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
  if (shape.validation_fraction > 0) m.AddDouble(kValidationFraction, shape.validation_fraction);
  if (warm) m.AddInt32(kWarmStart, 0);
  return m;
}

// The patterns of a mapped learn: every pattern's inputs, then every pattern's targets, in a sealed memfd; -1
// when it cannot be made.
int Pattern_Memfd(const Shape& shape) {
  const int fd = memfd_create("cogniflux-learn-memory-bench", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> value(0.0, 1.0);
  std::vector<double> block(size_t(1) << 16);
  size_t left = size_t(shape.patterns) * size_t(shape.layers.front() + shape.layers.back());
  bool ok = true;
  while (ok && left > 0) {
    const size_t n = std::min(left, block.size());
    for (size_t i = 0; i < n; ++i) block[i] = value(rng);
    ok = write(fd, block.data(), n * sizeof(double)) == ssize_t(n * sizeof(double));
    left -= n;
  }
  if (!ok || fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// LearnAndWait of `shape` with its patterns in the memfd `fd`, or with fd -1 in the call's arrays (those of
// Learn's message); "" when it is answered, else the error.
std::string Typed_Learn(const Shape& shape, int fd) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return "no connection to the private bus";
  BBusValue layers = BBusValue::Array("u");
  for (int size : shape.layers) layers.AddItem(BBusValue::UInt32(uint32(size)));
  BBusValue settings = BBusValue::Dictionary();
  settings.AddValue("layers", layers);
  settings.AddDouble("learning_rate", shape.learning_rate);
  settings.AddDouble("momentum", 0.5);
  settings.AddDouble("tolerance", 0.01);
  settings.AddValue("seed", BBusValue::UInt32(5));
  settings.AddValue("max_passes", BBusValue::UInt32(1));
  settings.AddValue("tolerated_failures", BBusValue::UInt32(uint32(shape.patterns)));
  if (shape.validation_fraction > 0) settings.AddDouble("validation_fraction", shape.validation_fraction);
  std::vector<double> inputs, outputs;
  if (fd >= 0) {
    settings.AddValue("data", BBusValue::Descriptor(fd));
  } else {
    const BMessage inline_patterns = Learn("", shape);
    for (const auto& [field, into] : {std::pair{protocol::kInputValues, &inputs}, {protocol::kOutputValues, &outputs}}) {
      const void* data = nullptr;
      ssize_t size = 0;
      for (int32 i = 0; inline_patterns.FindData(field, B_DOUBLE_TYPE, i, &data, &size) == B_OK; ++i) {
        into->insert(into->end(), static_cast<const double*>(data), static_cast<const double*>(data) + size / 8);
      }
    }
  }
  sd_bus_message* call = nullptr;
  std::string failure;
  if (sd_bus_message_new_method_call(bus, &call, protocol::kCognifluxBusName, protocol::kCognifluxPath,
                                     protocol::kCognifluxInterface, "LearnAndWait") < 0 ||
      platform_internal::append_bus_values(call, "sa{sv}adad",
                                           {BBusValue::String("application/x-vnd.cogniflux-memory-mapped"), settings,
                                            BBusValue::Doubles(std::move(inputs)),
                                            BBusValue::Doubles(std::move(outputs))}) != B_OK) {
    failure = "the call cannot be made";
  } else {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* answer = nullptr;
    if (sd_bus_call(bus, call, 3600ull * 1000 * 1000, &error, &answer) < 0) {
      failure = error.name != nullptr ? std::string(error.name) + ": " + error.message : "no answer";
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(answer);
  }
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return failure;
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

// Sets the process's peak (VmHWM) back to its resident memory now.
void Reset_Peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

struct Figures {
  double idle = -1;
  double peak = -1;
  double after = -1;
  double idle_anonymous = -1;
  double after_anonymous = -1;
  // Of a mapped learn: the most of the memfd's pages resident in the server at once, and the most the server
  // held besides them, both sampled while the learn ran.
  double mapped = 0;
  double own_sampled = -1;
};

// Reads VmRSS less RssShmem (the memfd's pages) of `pid` about every millisecond until `done`.
void Sample(pid_t pid, const std::atomic<bool>* done, Figures* figures) {
  while (!done->load()) {
    const double rss = Status_Bytes(pid, "VmRSS");
    const double shared = Status_Bytes(pid, "RssShmem");
    if (rss >= 0 && shared >= 0) {
      figures->own_sampled = std::max(figures->own_sampled, rss - shared);
      figures->mapped = std::max(figures->mapped, shared);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Sends `request` and waits for its learn reply through `client`; false with the error printed.
bool Learn_And_Wait(test_support::ReplyCollector& client, BMessage& request) {
  BMessenger messenger(protocol::kServerSignature);
  if (messenger.SendMessage(&request) != B_OK) return false;
  for (;;) {
    std::optional<BMessage> reply = client.Next(0, std::chrono::seconds(600));
    if (!reply) return false;
    if (reply->what == protocol::kLearnReply) return true;
    if (reply->what == protocol::kErrorReply) {
      std::fprintf(stderr, "learn_memory_bench: %s\n", reply->FindString(protocol::kCognfluxErr));
      return false;
    }
  }
}

// One fresh server, `learns` learns of `shape` at once from as many clients (a mapped one alone); the figures
// of the server process, and in *fields what the server reads of the (first) request, for its estimate.
bool Measure(test_support::PrivateBus& bus, int learns, const Shape& shape, Figures* figures,
             protocol::LearnRequest* fields = nullptr) {
  test_support::TempDir data("cogniflux-learn-memory-bench");
  std::string name;
  bus_name_for_signature(protocol::kServerSignature, &name);
  test_support::ChildProcess server;
  std::string error;
  if (!server.Start(COGNIFLUX_SERVER_PATH, {"--data-dir", data.path()}, {}, &error) ||
      !bus.WaitForName(name, std::chrono::seconds(30)) ||
      ((shape.mapped || shape.typed) && !bus.WaitForName(protocol::kCognifluxBusName, std::chrono::seconds(30)))) {
    std::fprintf(stderr, "learn_memory_bench: the server did not start %s\n", error.c_str());
    return false;
  }
  std::vector<std::unique_ptr<test_support::ReplyCollector>> clients;
  std::vector<BMessage> requests;
  int fd = -1;
  if (shape.mapped) {
    fd = Pattern_Memfd(shape);
    if (fd < 0) {
      std::fprintf(stderr, "learn_memory_bench: no memfd\n");
      return false;
    }
    if (fields != nullptr) {
      fields->layers.assign(shape.layers.begin(), shape.layers.end());
      fields->data = BMappedBytes::Map_Sealed(fd, &error);
      if (shape.validation_fraction > 0) fields->validation_fraction = shape.validation_fraction;
      if (fields->data == nullptr) return false;
      const double* values = static_cast<const double*>(fields->data->Data());
      const size_t inputs = size_t(shape.patterns) * size_t(shape.layers.front());
      fields->data_inputs = {values, inputs};
      fields->data_outputs = {values + inputs, size_t(shape.patterns) * size_t(shape.layers.back())};
    }
  }
  for (int c = 0; !shape.mapped && c < learns; ++c) {
    const std::string signature = "application/x-vnd.cogniflux-memory-" + std::to_string(c);
    clients.push_back(std::make_unique<test_support::ReplyCollector>(signature.c_str()));
    requests.push_back(Learn(signature, shape, shape.warm_start));
  }
  if (fields != nullptr && !shape.mapped &&
      !protocol::Read_Learn_Request(requests.front(), 0, fields, &error)) {
    std::fprintf(stderr, "learn_memory_bench: %s\n", error.c_str());
    return false;
  }
  if (shape.warm_start) {
    BMessage first = Learn("application/x-vnd.cogniflux-memory-0", shape);
    if (!Learn_And_Wait(*clients.front(), first)) return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  figures->idle = Status_Bytes(server.Pid(), "VmRSS");
  figures->idle_anonymous = Status_Bytes(server.Pid(), "RssAnon");
  Reset_Peak(server.Pid());
  std::atomic<bool> done{false};
  std::thread sampler;
  if (shape.mapped) sampler = std::thread(Sample, server.Pid(), &done, figures);
  bool ok = true;
  if (shape.mapped || shape.typed) {
    const std::string failure = Typed_Learn(shape, fd);
    if (fd >= 0) close(fd);
    if (!failure.empty()) std::fprintf(stderr, "learn_memory_bench: %s\n", failure.c_str());
    ok = failure.empty();
  } else {
    std::vector<std::thread> threads;
    for (int c = 0; c < learns; ++c) {
      threads.emplace_back([&, c] {
        if (!Learn_And_Wait(*clients[std::size_t(c)], requests[std::size_t(c)])) ok = false;
      });
    }
    for (std::thread& t : threads) t.join();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the worker ends just after its reply
  done = true;
  if (sampler.joinable()) sampler.join();
  figures->peak = Status_Bytes(server.Pid(), "VmHWM");
  figures->after = Status_Bytes(server.Pid(), "VmRSS");
  figures->after_anonymous = Status_Bytes(server.Pid(), "RssAnon");
  server.Signal(SIGTERM);
  server.Wait(std::chrono::seconds(60));
  return ok;
}

// The calibration table: each shape's peak above the idle server, in MiB, beside the server's estimate (on
// the object path with the object path's estimate more, which the learn takes before it builds the objects).
// A mapped learn's peak counts the memfd's pages, which are the caller's; the server's own peak leaves them
// out: the larger of the peak less those pages and the most sampled beside them.
int Calibrate(test_support::PrivateBus& bus) {
  const double kOverflow = 1e300;
  const std::vector<Shape> shapes = {
      {{2, 4, 1}, 4},
      {{2, 4, 1}, 4, kOverflow},
      {{100, 100}, 1},
      {{316, 316}, 1},
      {{1000, 1000}, 1},
      {{2000, 2000}, 1},
      {{3162, 3162}, 1},
      {{100, 1000, 100}, 1},
      {{10, 10000, 10}, 1},
      {{10, 10}, 3000},
      {{100, 100}, 3000},
      {{1000, 10}, 3000},
      {{1000, 1000, 10}, 100},
      {{1000, 1000, 10}, 100, kOverflow},
      {{784, 128, 10}, 10000},
      {{784, 128, 10}, 10000, kOverflow},
      {{784, 128, 10}, 10000, 0.3, false, 0, false, true},
      {{784, 128, 10}, 10000, 0.3, true},
      {{784, 128, 10}, 60000, 0.3, true},
      {{784, 128, 10}, 10000, 0.3, false, 0.2},
      {{784, 128, 10}, 10000, 0.3, true, 0.2},
      {{784, 512, 256, 10}, 3500},
      {{784, 512, 256, 10}, 3500, kOverflow},
      {{784, 512, 256, 10}, 3500, 0.3, false, 0, true},
      {{64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 10}, 1000},
      {{64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 10}, 1000, kOverflow},
      {std::vector<int>(200, 32), 100},
      {std::vector<int>(200, 32), 100, kOverflow},
  };
  const double mib = 1024.0 * 1024.0;
  std::vector<std::vector<std::string>> rows;
  for (const Shape& shape : shapes) {
    Figures f;
    protocol::LearnRequest fields;
    if (!Measure(bus, 1, shape, &f, &fields)) return 1;
    std::string layers;
    long long links = 0;
    for (std::size_t l = 0; l < shape.layers.size(); ++l) {
      if (l > 0) links += static_cast<long long>(shape.layers[l - 1]) * shape.layers[l];
    }
    if (shape.layers.size() > 12) {
      layers = std::to_string(shape.layers.size()) + " layers of " + std::to_string(shape.layers.front());
    } else {
      for (std::size_t l = 0; l < shape.layers.size(); ++l) layers += (l > 0 ? "," : "") + std::to_string(shape.layers[l]);
    }
    const bool object_path = shape.learning_rate > 1;
    double estimate = double(Learn_Memory_Estimate(fields));
    if (object_path) estimate += double(Object_Path_Memory_Estimate(fields));
    // A LearnAndWait's call keeps its received message until it is answered, and the learn is charged for it.
    if (shape.typed || shape.mapped) estimate += double(Call_Message_Memory_Estimate(fields));
    std::string how = object_path ? "object path" : "arrays";
    if (shape.mapped) how += ", memfd";
    if (shape.typed) how += ", typed call";
    if (shape.validation_fraction > 0) how += ", validation " + bench::Fixed(shape.validation_fraction, 1);
    if (shape.warm_start) how += ", warm start";
    const double above_idle = f.peak - f.idle;
    const double own = shape.mapped ? std::max(above_idle - f.mapped, f.own_sampled - f.idle) : above_idle;
    rows.push_back({layers, how, std::to_string(links), std::to_string(shape.patterns),
                    bench::Fixed(above_idle / mib, 1), shape.mapped ? bench::Fixed(f.mapped / mib, 1) : "",
                    bench::Fixed(own / mib, 1), bench::Fixed(estimate / mib, 1), bench::Fixed(estimate / own, 2)});
    std::string progress;
    for (const std::string& cell : rows.back()) progress += " | " + cell;
    std::fprintf(stderr, "learn_memory_bench:%s\n", progress.c_str());
  }
  bench::Markdown_Table({"layers", "path", "links", "patterns", "peak above idle MiB", "memfd pages MiB",
                         "server's own peak MiB", "estimate MiB", "estimate / own peak"},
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
