// A learn and a think through the server on the local store beside the shared store in PostgreSQL, in one
// run. A private dbus-daemon and the real cogniflux-server on a scratch data directory, first with the
// local store, then with --store on a private PostgreSQL cluster (Unix socket, fsync on, as a team's
// database would run). Timed from the send to the final reply, medians of kRepetitions:
//   - learn: a one-pass learn of a 64-32-10 network on 4 patterns, so the time is mostly the store's
//     (the save, the aging of five generations and the tags);
//   - think: one vector on a 784-128-10 network, with the think cache (the store's find alone) and with
//     --think-cache-mib 0 (the find and a load of the network's text every time).
// Prints the table and each shared figure's ratio to the local one.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "bench/server_requests.h"
#include "platform/bus_name.h"
#include "platform/message.h"
#include "platform/messenger.h"
#include "protocol/protocol.h"
#include "tests/server/reply_collector.h"
#include "tests/support/child_process.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRepetitions = 15;
constexpr const char* kSignature = "application/x-vnd.cogniflux-store-bench";

std::vector<double> Random_Values(std::size_t count, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(0.0, 1.0);
  std::vector<double> values(count);
  for (double& v : values) v = value(rng);
  return values;
}

BMessage Learn(const std::vector<int>& layers) {
  using namespace protocol;
  BMessage m(kLearnRequest);
  m.AddString(kSignatureApp, kSignature);
  m.AddDouble(kLearningRate, 0.3);
  m.AddDouble(kMomentumTerm, 0.5);
  m.AddDouble(kTolerance, 0.01);
  for (int size : layers) m.AddInt32(kNeuronsInLayer, size);
  bench::Add_Vectors(&m, kInputValues, Random_Values(std::size_t(4 * layers.front()), 1), layers.front());
  bench::Add_Vectors(&m, kOutputValues, Random_Values(std::size_t(4 * layers.back()), 2), layers.back());
  m.AddInt32(kMaxPasses, 1);
  m.AddInt32(kToleratedFailures, 4);
  m.AddInt32(kRandomSeed, 5);
  return m;
}

// Milliseconds of one round trip; -1 on an error reply or a time-out.
double Round_Trip(BMessenger& messenger, test_support::ReplyCollector& client, const BMessage& request,
                  uint32 expected) {
  const double seconds = bench::Round_Trip(messenger, client, request, expected);
  return seconds < 0 ? -1 : seconds * 1e3;
}

double Median_Of(BMessenger& messenger, test_support::ReplyCollector& client, const BMessage& request,
                 uint32 expected) {
  std::vector<double> times;
  for (int r = 0; r < kRepetitions; ++r) {
    const double ms = Round_Trip(messenger, client, request, expected);
    if (ms < 0) return -1;
    times.push_back(ms);
  }
  return bench::Median(times);
}

struct Figures {
  double learn = -1;
  double think_cached = -1;
  double think_loaded = -1;
};

// One server with `store` options (none: the local store), with the cache and then without.
bool Measure(test_support::PrivateBus& bus, test_support::ReplyCollector& client,
             const std::vector<std::string>& store, Figures* figures) {
  std::string name;
  bus_name_for_signature(protocol::kServerSignature, &name);
  for (const bool cached : {true, false}) {
    test_support::TempDir data("cogniflux-store-bench");
    std::vector<std::string> args = {"--data-dir", data.path(), "--think-cache-mib", cached ? "256" : "0"};
    args.insert(args.end(), store.begin(), store.end());
    test_support::ChildProcess server;
    if (!server.Start(COGNIFLUX_SERVER_PATH, args) || !bus.WaitForName(name, std::chrono::seconds(30))) {
      std::fprintf(stderr, "store_bench: the server did not start: %s\n", server.Stderr().c_str());
      return false;
    }
    BMessenger messenger(protocol::kServerSignature);
    if (cached) figures->learn = Median_Of(messenger, client, Learn({64, 32, 10}), protocol::kLearnReply);
    if (Round_Trip(messenger, client, Learn({784, 128, 10}), protocol::kLearnReply) < 0) return false;
    const BMessage think = bench::Think_Request(kSignature, Random_Values(784, 7), 784);
    Round_Trip(messenger, client, think, protocol::kThinkReply);  // the first find writes the cache file
    (cached ? figures->think_cached : figures->think_loaded) =
        Median_Of(messenger, client, think, protocol::kThinkReply);
    server.Signal(SIGTERM);
    server.Wait(std::chrono::seconds(60));
    // The bus name goes with the process; the next server waits for it to be free.
    for (int k = 0; k < 100 && bus.WaitForName(name, std::chrono::milliseconds(1)); ++k) {
      usleep(20'000);
    }
  }
  return true;
}

std::string Ratio(double shared, double local) {
  return shared < 0 || local <= 0 ? "-" : bench::Fixed(shared / local, 2) + "x";
}

}  // namespace

int main() {
  test_support::PrivateBus bus;
  if (!bus.ok()) {
    std::fprintf(stderr, "store_bench: no private bus: %s\n", bus.error().c_str());
    return 1;
  }
  test_support::PostgresCluster cluster(/*durable=*/true);
  if (!cluster.Ok()) {
    std::fprintf(stderr, "store_bench: no PostgreSQL cluster: %s\n", cluster.Error().c_str());
    return 1;
  }
  test_support::ReplyCollector client(kSignature);
  Figures local;
  Figures shared;
  if (!Measure(bus, client, {}, &local)) return 1;
  // A role of its own, as each user's server has (row-level security applies to it; not to a superuser).
  test_support::ChildProcess init;
  if (!cluster.Sql("CREATE ROLE bench LOGIN").empty() ||
      !init.Start(COGNIFLUX_SERVER_PATH, {"--store", cluster.Uri("postgres"), "--init-store"}) ||
      init.Wait(std::chrono::seconds(60)).exit_code != 0) {
    std::fprintf(stderr, "store_bench: the store's schema could not be made: %s\n", init.Stderr().c_str());
    return 1;
  }
  const std::string uri = cluster.Uri("bench");
  if (!Measure(bus, client, {"--store", uri}, &shared)) return 1;
  std::printf("\nmedians of %d, ms from the send to the reply\n\n", kRepetitions);
  bench::Markdown_Table({"request", "local store", "shared store (PostgreSQL)", "shared / local"},
                        {{"learn 64-32-10, one pass (save + aging)", bench::Fixed(local.learn, 2),
                          bench::Fixed(shared.learn, 2), Ratio(shared.learn, local.learn)},
                         {"think 784-128-10, 1 vector, cached", bench::Fixed(local.think_cached, 2),
                          bench::Fixed(shared.think_cached, 2), Ratio(shared.think_cached, local.think_cached)},
                         {"think 784-128-10, 1 vector, loaded each time", bench::Fixed(local.think_loaded, 2),
                          bench::Fixed(shared.think_loaded, 2), Ratio(shared.think_loaded, local.think_loaded)}});
  return 0;
}
