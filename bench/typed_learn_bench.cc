// Learns through the typed interface with the patterns in a sealed memfd (settings key "data") beside the same
// learn with its patterns inline in the call, in one run. A private dbus-daemon and the real cogniflux-server on a
// scratch data directory; LearnAndWait of a 784-32-10 network, 3 passes (max_passes, keep_unconverged, so every
// learn stores its network), timed from the call to its answer: 10,000 patterns inline and through a memfd, then
// 100,000 patterns (627 MB of doubles, past the bus daemon's 128 MiB a message) through a memfd alone. Before each
// learn the server's and the bus daemon's peaks are reset (/proc/PID/clear_refs); after it their peaks (VmHWM)
// are read. Prints one table.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "platform/bus_value.h"
#include "platform/bus_value_codec.h"
#include "protocol/cogniflux1_interface.h"
#include "tests/support/child_process.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kInputs = 784;
constexpr int kHidden = 32;
constexpr int kOutputs = 10;
constexpr uint32 kPasses = 3;
const char* const kApplication = "application/x-vnd.cogniflux-typed-bench";

// Every pattern's inputs, then every pattern's one-hot targets, drawn from a fixed seed.
std::vector<double> Patterns(int count) {
  std::mt19937_64 draws(11);
  std::uniform_real_distribution<double> value(0.0, 1.0);
  std::vector<double> data(size_t(count) * (kInputs + kOutputs), 0.0);
  for (size_t k = 0; k < size_t(count) * kInputs; ++k) data[k] = value(draws);
  double* targets = data.data() + size_t(count) * kInputs;
  for (int p = 0; p < count; ++p) targets[size_t(p) * kOutputs + draws() % kOutputs] = 1.0;
  return data;
}

// A memfd of `data`, sealed against writing, shrinking and growing; -1 when it cannot be made.
int Sealed_Memfd(const std::vector<double>& data) {
  const int fd = memfd_create("cogniflux-typed-bench", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  const char* bytes = reinterpret_cast<const char*>(data.data());
  size_t left = data.size() * sizeof(double);
  while (left > 0) {
    const ssize_t written = write(fd, bytes, left);
    if (written <= 0) break;
    bytes += written;
    left -= size_t(written);
  }
  if (left > 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// VmHWM of the process in MB, after clear_refs reset it at the learn's start; -1 when it cannot be read.
double Peak_Mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    long kilobytes = 0;
    if (std::sscanf(line.c_str(), "VmHWM: %ld kB", &kilobytes) == 1) return double(kilobytes) / 1000.0;
  }
  return -1;
}

void Reset_Peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

struct Learned {
  double seconds = -1;
  double server_peak_mb = -1;
  double bus_peak_mb = -1;
  std::string error;  // the call's error, or "" when it was answered
};

// LearnAndWait of `count` patterns `data`, inline or through a memfd.
Learned Learn(sd_bus* bus, pid_t server, pid_t daemon, const std::vector<double>& data, int count, bool memfd) {
  BBusValue layers = BBusValue::Array("u");
  for (uint32 size : {uint32(kInputs), uint32(kHidden), uint32(kOutputs)}) layers.AddItem(BBusValue::UInt32(size));
  BBusValue settings = BBusValue::Dictionary();
  settings.AddValue("layers", layers);
  settings.AddDouble("learning_rate", 0.1);
  settings.AddDouble("momentum", 0.5);
  settings.AddDouble("tolerance", 0.01);
  settings.AddValue("seed", BBusValue::UInt32(5));
  settings.AddValue("max_passes", BBusValue::UInt32(kPasses));
  settings.AddValue("keep_unconverged", BBusValue::Bool(true));
  std::vector<double> inputs, outputs;
  int fd = -1;
  if (memfd) {
    fd = Sealed_Memfd(data);
    if (fd < 0) return {.error = "no memfd"};
    settings.AddValue("data", BBusValue::Descriptor(fd));
    close(fd);
  } else {
    inputs.assign(data.begin(), data.begin() + ptrdiff_t(count) * kInputs);
    outputs.assign(data.begin() + ptrdiff_t(count) * kInputs, data.end());
  }
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(bus, &call, protocol::kCognifluxBusName, protocol::kCognifluxPath,
                                     protocol::kCognifluxInterface, "LearnAndWait") < 0 ||
      platform_internal::append_bus_values(call, "sa{sv}adad",
                                           {BBusValue::String(kApplication), settings,
                                            BBusValue::Doubles(std::move(inputs)),
                                            BBusValue::Doubles(std::move(outputs))}) != B_OK) {
    sd_bus_message_unref(call);
    return {.error = "the call cannot be made"};
  }
  settings = BBusValue();  // the descriptor's copy goes with the message
  Reset_Peak(server);
  Reset_Peak(daemon);
  const auto start = std::chrono::steady_clock::now();
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* answer = nullptr;
  const int r = sd_bus_call(bus, call, 3600ull * 1000 * 1000, &error, &answer);
  Learned learned;
  learned.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  learned.server_peak_mb = Peak_Mb(server);
  learned.bus_peak_mb = Peak_Mb(daemon);
  if (r < 0) learned.error = error.name != nullptr ? std::string(error.name) + ": " + error.message : "no answer";
  sd_bus_error_free(&error);
  sd_bus_message_unref(answer);
  sd_bus_message_unref(call);
  return learned;
}

}  // namespace

int main() {
  test_support::PrivateBus bus;
  if (!bus.ok()) {
    std::fprintf(stderr, "typed_learn_bench: no private bus: %s\n", bus.error().c_str());
    return 1;
  }
  test_support::TempDir data_dir("cogniflux-typed-bench");
  test_support::ChildProcess server;
  std::string why;
  if (!server.Start(COGNIFLUX_SERVER_PATH, {"--data-dir", data_dir.path()}, {}, &why) ||
      !bus.WaitForName(protocol::kCognifluxBusName, std::chrono::seconds(30))) {
    std::fprintf(stderr, "typed_learn_bench: the server did not start %s\n", why.c_str());
    return 1;
  }
  sd_bus* client = nullptr;
  if (sd_bus_open_user(&client) < 0) {
    std::fprintf(stderr, "typed_learn_bench: no connection to the private bus\n");
    return 1;
  }
  const std::vector<double> small = Patterns(10'000);
  const std::vector<double> large = Patterns(100'000);
  struct Case {
    const char* name;
    const std::vector<double>* data;
    int count;
    bool memfd;
  };
  const Case cases[] = {{"10,000 x 784, inline (ad, ad)", &small, 10'000, false},
                        {"10,000 x 784, memfd", &small, 10'000, true},
                        {"100,000 x 784, memfd", &large, 100'000, true}};
  std::vector<std::vector<std::string>> rows;
  int status = 0;
  for (const Case& c : cases) {
    const Learned learned = Learn(client, server.Pid(), bus.Pid(), *c.data, c.count, c.memfd);
    if (!learned.error.empty()) {
      std::fprintf(stderr, "typed_learn_bench: %s: %s\n", c.name, learned.error.c_str());
      status = 1;
    }
    const double data_mb = double(c.data->size() * sizeof(double)) / 1e6;
    rows.push_back({c.name, bench::Fixed(data_mb, 1), bench::Fixed(learned.seconds, 2),
                    bench::Fixed(double(c.count) * kPasses / learned.seconds, 0),
                    bench::Fixed(learned.server_peak_mb, 0), bench::Fixed(learned.bus_peak_mb, 0)});
  }
  std::printf("LearnAndWait of 784-%d-%d, %u passes; peaks from the call to its answer\n\n", kHidden, kOutputs,
              kPasses);
  bench::Markdown_Table({"patterns", "data MB", "seconds", "patterns a second", "server peak (VmHWM) MB",
                         "bus daemon peak MB"},
                        rows);
  sd_bus_flush_close_unref(client);
  server.Signal(SIGTERM);
  server.Wait(std::chrono::seconds(60));
  return status;
}
