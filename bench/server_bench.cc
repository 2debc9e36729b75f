// The server over the bus: round trips and concurrent learn requests. The program starts a private
// dbus-daemon and the real cogniflux-server on a scratch data directory (as the end-to-end tests do), and
// a client application that collects the replies.
//
// Round trips: a bare sd-bus call (org.freedesktop.DBus.Peer.Ping to the server's connection, which sd-bus
// answers inside the server's loop without our code), an empty message sent synchronously and acknowledged
// ('rslt'), a learn request (XOR) and a think request sent synchronously, timed to their acknowledgement;
// then each of the two timed to its worker's final reply ('leok', 'thok'). Then the same three messages
// paced: each call after the same pause, a bare Ping, the same call's bytes to bare_echo (plain sd-bus,
// which answers with the acknowledgement's bytes without reading the call) and the message in turn, so that
// all three are measured after the same idle gap (a learn's acknowledgement is always followed by one, its
// worker's run).
//
// Concurrency: k learn requests at once (k = 1, 2, 4, 8, at most the machine's cores), each training a
// 100-100-100-10 network on 1000 patterns for a fixed number of passes with a fixed seed (the same work for
// every request), timed from the first send to the last final reply; beside it the same training in k
// threads of this process, with no bus and no server, and a control: k threads of a loop of vector
// multiplications and additions that touches no memory, which shows how the machine itself scales (cores
// shared with other work or with a sibling hardware thread show up there too). Prints tables with the
// ratios.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backprop/cogniflux_network.h"
#include "backprop/fast_trainer.h"
#include "bench/bench_report.h"
#include "bench/synthetic_data.h"
#include "core/random.h"
#include "platform/bus_connection.h"
#include "platform/bus_name.h"
#include "platform/message.h"
#include "platform/messenger.h"
#include "protocol/protocol.h"
#include "tests/server/reply_collector.h"
#include "tests/support/child_process.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kClient = "application/x-vnd.cogniflux-bench";
constexpr int kConcurrentPasses = 30;
constexpr const char* kEchoName = "org.cogniflux.bench.BareEcho";

struct World {
  std::unique_ptr<test_support::PrivateBus> bus;
  std::unique_ptr<test_support::TempDir> data;
  std::unique_ptr<test_support::ChildProcess> server;
  std::unique_ptr<test_support::ChildProcess> echo;
  std::unique_ptr<test_support::ReplyCollector> client;
  std::unique_ptr<BMessenger> messenger;
  std::string server_name;
  std::string error;
};

World& The_World() {
  static World world;
  return world;
}

bool Start_World() {
  World& w = The_World();
  w.bus = std::make_unique<test_support::PrivateBus>();
  if (!w.bus->ok()) {
    w.error = "no private bus: " + w.bus->error();
    return false;
  }
  bus_name_for_signature(protocol::kServerSignature, &w.server_name);
  w.data = std::make_unique<test_support::TempDir>("cogniflux-bench");
  w.server = std::make_unique<test_support::ChildProcess>();
  if (!w.server->Start(COGNIFLUX_SERVER_PATH, {"--data-dir", w.data->path()}, {}, &w.error)) return false;
  if (!w.bus->WaitForName(w.server_name, std::chrono::seconds(30))) {
    w.error = "the server did not take its bus name: " + w.server->Stderr();
    return false;
  }
  w.echo = std::make_unique<test_support::ChildProcess>();
  if (!w.echo->Start(COGNIFLUX_BARE_ECHO_PATH, {kEchoName}, {}, &w.error)) return false;
  if (!w.bus->WaitForName(kEchoName, std::chrono::seconds(30))) {
    w.error = "bare_echo did not take its bus name: " + w.echo->Stderr();
    return false;
  }
  w.client = std::make_unique<test_support::ReplyCollector>(kClient);
  if (w.client->InitCheck() != B_OK) {
    w.error = "the client application did not start";
    return false;
  }
  w.messenger = std::make_unique<BMessenger>(protocol::kServerSignature);
  BMessage ping(four_cc("ping"));
  BMessage answer;
  if (w.messenger->SendMessage(&ping, &answer, 30'000'000, 30'000'000) != B_OK ||
      answer.what != protocol::kAcknowledgement) {
    w.error = "the server does not answer: " + w.server->Stderr();
    return false;
  }
  return true;
}

void Stop_World() {
  World& w = The_World();
  for (test_support::ChildProcess* child : {w.server.get(), w.echo.get()}) {
    if (child != nullptr && child->Running()) {
      child->Signal(SIGTERM);
      child->Wait(std::chrono::seconds(60));
    }
  }
  w.messenger.reset();
  w.client.reset();
  w.server.reset();
  w.echo.reset();
  w.bus.reset();
  w.data.reset();
}

void Add_Vector(BMessage* m, const char* name, const double* values, int count) {
  m->AddData(name, B_DOUBLE_TYPE, values, static_cast<ssize_t>(count * sizeof(double)));
}

BMessage Learn_Request(const bench::Data_Set& data, double tolerance, int max_passes, int seed) {
  using namespace protocol;
  BMessage m(kLearnRequest);
  m.AddString(kSignatureApp, kClient);
  m.AddDouble(kLearningRate, 0.3);
  m.AddDouble(kMomentumTerm, 0.5);
  m.AddDouble(kTolerance, tolerance);
  for (int size : data.layers) m.AddInt32(kNeuronsInLayer, size);
  for (int p = 0; p < data.count; ++p) Add_Vector(&m, kInputValues, data.Input(p), data.Inputs());
  for (int p = 0; p < data.count; ++p) Add_Vector(&m, kOutputValues, data.Target(p), data.Outputs());
  m.AddInt32(kMaxPasses, max_passes);
  m.AddInt32(kRandomSeed, seed);
  return m;
}

BMessage Xor_Learn() { return Learn_Request(bench::Make_Data_Set("2-4-1"), 0.1, 100000, 7); }

BMessage Empty_Message() { return BMessage(four_cc("ping")); }

// The learn request's fields under a what-code the server only acknowledges: no worker starts.
BMessage Xor_Fields_Only() {
  BMessage m = Xor_Learn();
  m.what = four_cc("xfld");
  return m;
}

BMessage Xor_Think() {
  BMessage m(protocol::kThinkRequest);
  m.AddString(protocol::kSignatureApp, kClient);
  const double in[2] = {1, 0};
  Add_Vector(&m, protocol::kInputValues, in, 2);
  return m;
}

// Takes replies until a worker's final one ('leok', 'thok' or 'boko'); false on a time-out.
bool Wait_Final(std::chrono::seconds timeout = std::chrono::seconds(120)) {
  for (;;) {
    std::optional<BMessage> reply = The_World().client->Next(0, timeout);
    if (!reply) return false;
    if (reply->what == protocol::kLearnReply || reply->what == protocol::kThinkReply ||
        reply->what == protocol::kErrorReply) {
      return true;
    }
  }
}

// One org.freedesktop.DBus.Peer.Ping to the server's connection on `bus`; false when it failed.
bool Ping_Once(sd_bus* bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const std::string& name = The_World().server_name;
  int r = sd_bus_call_method(bus, name.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", &error, &reply, "");
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return r >= 0;
}

// `request`'s bytes as a Deliver call to bare_echo on `bus`, built before the clock starts: the seconds of
// the call alone, or a negative value when it failed.
double Bare_Deliver_Once(sd_bus* bus, const BMessage& request) {
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &call, kEchoName, kMessengerPath, kMessengerInterface, kDeliverMethod);
  if (r >= 0 && platform_internal::append_wire_message(call, request) != B_OK) r = -1;
  double seconds = -1;
  if (r >= 0) {
    Clock::time_point start = Clock::now();
    r = sd_bus_call(bus, call, 0, &error, &reply);
    if (r >= 0) seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  return seconds;
}

void Bare_Ping(benchmark::State& state) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) {
    state.SkipWithError("cannot open the bus");
    return;
  }
  for (auto _ : state) {
    if (!Ping_Once(bus)) {
      state.SkipWithError("Ping failed");
      break;
    }
  }
  sd_bus_flush_close_unref(bus);
}

// A request sent synchronously: the time to its acknowledgement is measured; its worker's reply is then
// awaited outside the measurement, so that no worker runs during the next send.
// Sends a copy of `request` synchronously; the time to its answer is the iteration's time.
status_t Timed_Send(benchmark::State& state, const BMessage& request, BMessage* answer) {
  BMessage copy = request;
  Clock::time_point start = Clock::now();
  status_t status = The_World().messenger->SendMessage(&copy, answer);
  state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  return status;
}

void Acknowledged(benchmark::State& state, BMessage (*make)()) {
  const BMessage request = make();
  for (auto _ : state) {
    BMessage answer;
    status_t status = Timed_Send(state, request, &answer);
    if (status != B_OK || answer.what != protocol::kAcknowledgement || !Wait_Final()) {
      state.SkipWithError("no acknowledgement or no final reply");
      break;
    }
  }
}

// A message no worker serves, sent synchronously and acknowledged.
void Acknowledged_Only(benchmark::State& state, BMessage (*make)()) {
  const BMessage request = make();
  for (auto _ : state) {
    BMessage copy = request;
    BMessage answer;
    if (The_World().messenger->SendMessage(&copy, &answer) != B_OK) {
      state.SkipWithError("send failed");
      break;
    }
  }
}

void Completed(benchmark::State& state, BMessage (*make)()) {
  const BMessage request = make();
  for (auto _ : state) {
    BMessage copy = request;
    Clock::time_point start = Clock::now();
    status_t status = The_World().messenger->SendMessage(&copy);
    bool done = status == B_OK && Wait_Final();
    Clock::time_point end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (!done) {
      state.SkipWithError("no final reply");
      break;
    }
  }
}

// Paced round trips: every call comes after the same pause, a bare Ping, the request's bytes to bare_echo
// and the request in turn, and the request's worker (if any) has sent its final reply before the next pause.
// A call after an idle gap costs more than one in a tight loop (sleeping CPUs must wake), and a request that
// starts a worker is always followed by such a gap while the benchmark waits for the worker; pacing all
// three the same way compares like with like. The manual time is the request's; the counters "bare_us" and
// "echo_us" are the median Ping and the median bare_echo call of the same run.
constexpr std::chrono::microseconds kPause(2000);

void Paced(benchmark::State& state, BMessage (*make)(), bool has_worker) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) {
    state.SkipWithError("cannot open the bus");
    return;
  }
  const BMessage request = make();
  std::vector<double> bare;
  std::vector<double> echo;
  for (auto _ : state) {
    std::this_thread::sleep_for(kPause);
    Clock::time_point start = Clock::now();
    const bool pinged = Ping_Once(bus);
    bare.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    std::this_thread::sleep_for(kPause);
    echo.push_back(Bare_Deliver_Once(bus, request));
    std::this_thread::sleep_for(kPause);
    BMessage answer;
    status_t status = Timed_Send(state, request, &answer);
    if (!pinged || echo.back() < 0 || status != B_OK || answer.what != protocol::kAcknowledgement ||
        (has_worker && !Wait_Final())) {
      state.SkipWithError("a Ping, a bare_echo call, an acknowledgement or a final reply failed");
      break;
    }
  }
  sd_bus_flush_close_unref(bus);
  if (bare.empty()) return;
  state.counters["bare_us"] = bench::Median(bare) * 1e6;
  state.counters["echo_us"] = bench::Median(echo) * 1e6;
}

const bench::Data_Set& Concurrent_Data() {
  static const bench::Data_Set data = bench::Make_Data_Set("100-100-100-10");
  return data;
}

void Server_Learns(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const BMessage request = Learn_Request(Concurrent_Data(), 1e-12, kConcurrentPasses, 11);
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    bool ok = true;
    for (int i = 0; i < k && ok; ++i) {
      BMessage copy = request;
      ok = The_World().messenger->SendMessage(&copy) == B_OK;
    }
    for (int i = 0; i < k && ok; ++i) ok = Wait_Final(std::chrono::seconds(300));
    Clock::time_point end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (!ok) {
      state.SkipWithError("a learn request got no final reply");
      break;
    }
  }
}

void Thread_Learns(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const bench::Data_Set& data = Concurrent_Data();
  bench::Pattern_Table table(data);
  for (auto _ : state) {
    std::vector<std::unique_ptr<Server_Network>> networks;
    {
      std::lock_guard<std::mutex> lock(Random_Mutex());
      std::srand(11);
      std::vector<int> sizes = data.layers;
      for (int i = 0; i < k; ++i) {
        networks.push_back(std::make_unique<Server_Network>(0.3, 0.5, static_cast<int>(sizes.size()), sizes.data()));
      }
    }
    Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < k; ++i) {
      threads.emplace_back([&, i] {
        Fast_Trainer trainer(*networks[i]);
        for (int pass = 0; pass < kConcurrentPasses; ++pass) trainer.Train_Pass(table.Table(), table.Count(), 1e-12);
        trainer.Write_Back();
      });
    }
    for (std::thread& t : threads) t.join();
    Clock::time_point end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

// About as long as one of the concurrent trainings: vector multiply-then-add chains in registers only.
__attribute__((target("avx2"))) double Control_Work() {
  __m256d a[8];
  for (int i = 0; i < 8; ++i) a[i] = _mm256_set1_pd(1.0 + i);
  const __m256d m = _mm256_set1_pd(0.9999999);
  const __m256d b = _mm256_set1_pd(1e-9);
  for (long j = 0; j < 60'000'000; ++j) {
    for (int i = 0; i < 8; ++i) a[i] = _mm256_add_pd(_mm256_mul_pd(a[i], m), b);
  }
  __m256d s = a[0];
  for (int i = 1; i < 8; ++i) s = _mm256_add_pd(s, a[i]);
  double out[4];
  _mm256_storeu_pd(out, s);
  return out[0];
}

void Control_Threads(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx2")) {
    state.SkipWithError("no AVX2");
    return;
  }
  const int k = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < k; ++i) threads.emplace_back([] { benchmark::DoNotOptimize(Control_Work()); });
    for (std::thread& t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

std::vector<int> Concurrency_Levels() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> levels;
  for (int k = 1; k <= std::min(cores, 8); k *= 2) levels.push_back(k);
  return levels;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!Start_World()) {
    std::fprintf(stderr, "server_bench: %s\n", The_World().error.c_str());
    Stop_World();
    return 1;
  }
  // The client needs a network for the think requests.
  {
    BMessage learn = Xor_Learn();
    if (The_World().messenger->SendMessage(&learn) != B_OK || !Wait_Final()) {
      std::fprintf(stderr, "server_bench: the first learn request failed\n");
      Stop_World();
      return 1;
    }
  }
  const std::vector<int> levels = Concurrency_Levels();
  benchmark::RegisterBenchmark("bus/bare_sd_bus_ping", Bare_Ping)->Unit(benchmark::kMicrosecond)->UseRealTime()
      ->MinTime(0.3)->Repetitions(5);
  benchmark::RegisterBenchmark("bus/empty_message_acknowledged", Acknowledged_Only, Empty_Message)->Unit(benchmark::kMicrosecond)
      ->UseRealTime()->MinTime(0.3)->Repetitions(5);
  benchmark::RegisterBenchmark("bus/learn_fields_acknowledged", Acknowledged_Only, Xor_Fields_Only)
      ->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.3)->Repetitions(5);
  benchmark::RegisterBenchmark("bus/learn_acknowledged", Acknowledged, Xor_Learn)->Unit(benchmark::kMicrosecond)
      ->UseManualTime()->MinTime(0.3)->Repetitions(5);
  benchmark::RegisterBenchmark("bus/think_acknowledged", Acknowledged, Xor_Think)->Unit(benchmark::kMicrosecond)
      ->UseManualTime()->MinTime(0.3)->Repetitions(5);
  benchmark::RegisterBenchmark("paced/empty_message", Paced, Empty_Message, false)->Unit(benchmark::kMicrosecond)
      ->UseManualTime()->Iterations(200)->Repetitions(5);
  benchmark::RegisterBenchmark("paced/learn", Paced, Xor_Learn, true)->Unit(benchmark::kMicrosecond)
      ->UseManualTime()->Iterations(200)->Repetitions(5);
  benchmark::RegisterBenchmark("paced/think", Paced, Xor_Think, true)->Unit(benchmark::kMicrosecond)
      ->UseManualTime()->Iterations(200)->Repetitions(5);
  benchmark::RegisterBenchmark("bus/learn_completed", Completed, Xor_Learn)->Unit(benchmark::kMicrosecond)
      ->UseManualTime()->MinTime(0.3)->Repetitions(5);
  benchmark::RegisterBenchmark("bus/think_completed", Completed, Xor_Think)->Unit(benchmark::kMicrosecond)
      ->UseManualTime()->MinTime(0.3)->Repetitions(5);
  for (int k : levels) {
    benchmark::RegisterBenchmark(("concurrent/server/" + std::to_string(k)).c_str(), Server_Learns)->Arg(k)
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5);
    benchmark::RegisterBenchmark(("concurrent/threads/" + std::to_string(k)).c_str(), Thread_Learns)->Arg(k)
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5);
    benchmark::RegisterBenchmark(("concurrent/control/" + std::to_string(k)).c_str(), Control_Threads)->Arg(k)
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5);
  }
  bench::Median_Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  Stop_World();

  auto us = [&](const std::string& name) { return collector.Median_Seconds(name) * 1e6; };
  const double bare = us("bus/bare_sd_bus_ping");
  auto vs_bare = [&](double t) { return bench::Fixed(bare > 0 && t > 0 ? t / bare : -1, 2); };
  std::printf("\nRound trips over the bus, medians (us)\n\n");
  std::vector<std::vector<std::string>> rows;
  const std::pair<const char*, const char*> trips[] = {
      {"bare sd-bus call (Peer.Ping)", "bus/bare_sd_bus_ping"},
      {"empty message, acknowledged", "bus/empty_message_acknowledged"},
      {"the learn request's fields, what-code not served, acknowledged", "bus/learn_fields_acknowledged"},
      {"learn request (XOR), acknowledged", "bus/learn_acknowledged"},
      {"think request, acknowledged", "bus/think_acknowledged"},
      {"learn request (XOR), to 'leok'", "bus/learn_completed"},
      {"think request, to 'thok'", "bus/think_completed"}};
  for (const auto& [label, name] : trips) rows.push_back({label, bench::Fixed(us(name), 1), vs_bare(us(name))});
  bench::Markdown_Table({"what", "time (us)", "/ bare sd-bus"}, rows);

  std::printf("\nPaced round trips: each call after a %d ms pause, a bare Ping, the same bytes to bare_echo and "
              "the request in turn, medians (us)\n\n",
              int(kPause.count() / 1000));
  rows.clear();
  const std::pair<const char*, const char*> paced[] = {{"empty message, acknowledged", "paced/empty_message"},
                                                       {"learn request (XOR), acknowledged", "paced/learn"},
                                                       {"think request, acknowledged", "paced/think"}};
  auto ratio = [](double a, double b) { return bench::Fixed(a > 0 && b > 0 ? a / b : -1, 2); };
  for (const auto& [label, name] : paced) {
    const double request = us(name);
    const double ping = collector.Median_Counter(name, "bare_us");
    const double echo = collector.Median_Counter(name, "echo_us");
    rows.push_back({label, bench::Fixed(request, 1), bench::Fixed(ping, 1), bench::Fixed(echo, 1),
                    ratio(request, ping), ratio(request, echo)});
  }
  bench::Markdown_Table({"what", "request (us)", "bare Ping (us)", "same bytes, bare_echo (us)", "request / Ping",
                         "request / bare_echo"},
                        rows);

  std::printf("\nk learn requests at once (100-100-100-10, 1000 patterns, %d passes each), medians (ms)\n\n",
              kConcurrentPasses);
  rows.clear();
  auto ms = [&](const char* kind, int k) {
    return collector.Median_Seconds(std::string("concurrent/") + kind + "/" + std::to_string(k)) * 1e3;
  };
  auto against_one = [&](const char* kind, int k) {
    const double one = ms(kind, 1);
    const double t = ms(kind, k);
    return bench::Fixed(one > 0 && t > 0 ? t / one : -1, 2);
  };
  for (int k : levels) {
    rows.push_back({std::to_string(k), bench::Fixed(ms("server", k), 1), against_one("server", k),
                    bench::Fixed(ms("threads", k), 1), against_one("threads", k), bench::Fixed(ms("control", k), 1),
                    against_one("control", k)});
  }
  bench::Markdown_Table({"k", "server: all k done", "/ one", "threads, no bus: all k done", "/ one",
                         "control: k register-only loops", "/ one"},
                        rows);
  return 0;
}
