// The file store at 100,000 networks beside the same on 200 networks, and beside the shared store in
// PostgreSQL with the same networks, in one run: a private dbus-daemon, a private PostgreSQL cluster (fsync
// on) and the real cogniflux-server. Each store holds N networks of N/5 clients (five each, 2-4-1 networks
// with their sidecars); the file store is made as a restored data directory (its files written, then placed by
// a first start-up), the shared store by --import-local of that directory. Then, on each:
//   - start: from the server's launch to the answer of its first status request (the file store after a
//     clean stop, as a restart finds it; its first start-up, which places every file, is printed too);
//   - list: a client's five networks, median of kRepetitions;
//   - think cold: the first think of each of kClients clients since the start (nothing found or loaded);
//   - think warm: one client's think again, median;
//   - learn: a one-pass learn of a 2-4-1 network of a client with five networks (the save, the aging);
//   - import: a client's import of a network, median, given as imports a second.
// Usage: store_scale_bench [networks (100000)] [server options...]: the options (e.g. --learn-workers 1) are
// given to every server the bench starts. Prints the table, the ratios of the large store to the small
// one and of the file store to the shared one.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "bench/server_requests.h"
#include "bench/synthetic_data.h"
#include "platform/bus_name.h"
#include "platform/message.h"
#include "platform/messenger.h"
#include "protocol/protocol.h"
#include "server/store/network_tags.h"
#include "server/store/settings_directory.h"
#include "tests/server/reply_collector.h"
#include "tests/support/child_process.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRepetitions = 15;
constexpr int kClients = 15;  // the clients the bench owns the names of, to get their replies
constexpr int kSmall = 200;

std::vector<std::string> server_options;  // from the command line, given to every server started

std::string Client(int c) { return "application/x-vnd.cogniflux-scale-" + std::to_string(c); }

double Ms_Since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The settings directory of a data directory holding `networks` networks of networks/5 clients.
bool Write_Store(const std::string& data, int networks) {
  const std::string settings = data + "/home/config/settings/cogniflux/";
  if (std::system(("mkdir -p " + settings).c_str()) != 0) return false;
  for (int n = 0; n < networks; ++n) {
    const std::string leaf = std::to_string(1700000000 + n);
    const NetworkTags tags{Client(n / 5), 1700000000000000000LL + n};
    std::ofstream(settings + leaf) << bench::Small_Network_Text(n);
    std::ofstream sidecar(settings + Tags_Leaf(leaf));
    sidecar << Format_Tags(tags);
    if (!sidecar) return false;
  }
  return true;
}

BMessage Request(uint32 what, int client) {
  BMessage m(what);
  m.AddString(protocol::kSignatureApp, Client(client).c_str());
  return m;
}

// Milliseconds of a request answered in the reply to its send; -1 when the reply is not `expected`.
double Answered(const BMessage& request, uint32 expected) {
  BMessenger server(protocol::kServerSignature);
  BMessage copy = request;
  BMessage reply;
  const Clock::time_point start = Clock::now();
  if (server.SendMessage(&copy, &reply, 30'000'000, 300'000'000) != B_OK) return -1;
  const double ms = Ms_Since(start);
  if (reply.what != expected) {
    std::fprintf(stderr, "store_scale_bench: %s\n", reply.FindString(protocol::kCognfluxErr));
    return -1;
  }
  return ms;
}

BMessage Learn(int client) {
  using namespace protocol;
  BMessage m = Request(kLearnRequest, client);
  m.AddDouble(kLearningRate, 0.3);
  m.AddDouble(kMomentumTerm, 0.5);
  m.AddDouble(kTolerance, 0.01);
  for (int size : {2, 4, 1}) m.AddInt32(kNeuronsInLayer, size);
  bench::Add_Vectors(&m, kInputValues, {0, 0, 0, 1, 1, 0, 1, 1}, 2);
  bench::Add_Vectors(&m, kOutputValues, {0, 1, 1, 0}, 1);
  m.AddInt32(kMaxPasses, 1);
  m.AddInt32(kToleratedFailures, 4);
  m.AddInt32(kRandomSeed, 5);
  return m;
}

struct Figures {
  double first_start = -1;  // the file store's first start-up, placing every file
  double start = -1;
  double list = -1;
  double think_cold = -1;
  double think_warm = -1;
  double learn = -1;
  double import = -1;  // ms of one import
};

class Server {
 public:
  Server(test_support::PrivateBus& bus, std::vector<std::string> args) : bus_(bus) {
    bus_name_for_signature(protocol::kServerSignature, &name_);
    args.insert(args.end(), server_options.begin(), server_options.end());
    start_ = Clock::now();
    ok_ = process_.Start(COGNIFLUX_SERVER_PATH, args);
    while (ok_ && Ms_Since(start_) < 600'000) {
      if (bus_.WaitForName(name_, std::chrono::milliseconds(1)) &&
          Answered(Request(protocol::kStatusRequest, 0), protocol::kStatusReply) >= 0) {
        answered_ms_ = Ms_Since(start_);
        return;
      }
      if (!process_.Running()) break;
    }
    std::fprintf(stderr, "store_scale_bench: the server did not answer: %s\n", process_.Stderr().c_str());
    ok_ = false;
  }
  ~Server() {
    process_.Signal(SIGTERM);
    process_.Wait(std::chrono::seconds(120));
    for (int k = 0; k < 100 && bus_.WaitForName(name_, std::chrono::milliseconds(1)); ++k) usleep(20'000);
  }
  bool Ok() const { return ok_; }
  double Answered_Ms() const { return answered_ms_; }
  std::string Log() const { return process_.Stderr(); }

 private:
  test_support::PrivateBus& bus_;
  std::string name_;
  Clock::time_point start_;
  test_support::ChildProcess process_;
  bool ok_ = false;
  double answered_ms_ = -1;
};

double Median_Of(const std::function<double()>& one) {
  std::vector<double> times;
  for (int r = 0; r < kRepetitions; ++r) {
    const double ms = one();
    if (ms < 0) return -1;
    times.push_back(ms);
  }
  return bench::Median(times);
}

// The requests on a server that answers.
bool Measure_Requests(std::vector<std::unique_ptr<test_support::ReplyCollector>>& clients, Figures* figures) {
  BMessenger messenger(protocol::kServerSignature);
  const BMessage list = Request(protocol::kListNetworks, 0);
  figures->list = Median_Of([&] { return Answered(list, protocol::kListReply); });
  std::vector<double> cold;
  for (int c = 1; c < kClients; ++c) {
    const BMessage think = bench::Think_Request(Client(c), {0, 1}, 2);
    const double seconds = bench::Round_Trip(messenger, *clients[size_t(c)], think, protocol::kThinkReply);
    if (seconds < 0) return false;
    cold.push_back(seconds * 1e3);
  }
  figures->think_cold = bench::Median(cold);
  const BMessage think = bench::Think_Request(Client(0), {0, 1}, 2);
  bench::Round_Trip(messenger, *clients[0], think, protocol::kThinkReply);
  figures->think_warm =
      Median_Of([&] { return bench::Round_Trip(messenger, *clients[0], think, protocol::kThinkReply) * 1e3; });
  const BMessage learn = Learn(0);
  figures->learn =
      Median_Of([&] { return bench::Round_Trip(messenger, *clients[0], learn, protocol::kLearnReply) * 1e3; });
  int n = 0;
  figures->import = Median_Of([&] {
    BMessage import = Request(protocol::kImportNetwork, 0);
    import.AddString(protocol::kNetwork, bench::Small_Network_Text(900000 + n++).c_str());
    return Answered(import, protocol::kImportReply);
  });
  return figures->list >= 0 && figures->think_warm >= 0 && figures->learn >= 0 && figures->import >= 0;
}

bool Measure_Files(test_support::PrivateBus& bus, std::vector<std::unique_ptr<test_support::ReplyCollector>>& clients,
                   const std::string& data, Figures* figures) {
  {
    Server first(bus, {"--data-dir", data});
    if (!first.Ok()) return false;
    figures->first_start = first.Answered_Ms();
  }
  Server server(bus, {"--data-dir", data});
  if (!server.Ok()) return false;
  figures->start = server.Answered_Ms();
  return Measure_Requests(clients, figures);
}

bool Measure_Shared(test_support::PrivateBus& bus, std::vector<std::unique_ptr<test_support::ReplyCollector>>& clients,
                    test_support::PostgresCluster& cluster, const std::string& files, int networks,
                    double* import_local_s, Figures* figures) {
  const std::string database = "scale_" + std::to_string(networks);
  if (!cluster.Sql("CREATE DATABASE " + database).empty()) return false;
  const std::string uri = cluster.Uri("postgres", database);
  test_support::ChildProcess init;
  if (!init.Start(COGNIFLUX_SERVER_PATH, {"--store", uri, "--init-store"}) ||
      init.Wait(std::chrono::seconds(120)).exit_code != 0) {
    std::fprintf(stderr, "store_scale_bench: --init-store: %s\n", init.Stderr().c_str());
    return false;
  }
  const Clock::time_point start = Clock::now();
  test_support::ChildProcess import;
  if (!import.Start(COGNIFLUX_SERVER_PATH, {"--store", uri, "--import-local", files}) ||
      import.Wait(std::chrono::seconds(3600)).exit_code != 0) {
    std::fprintf(stderr, "store_scale_bench: --import-local: %s\n", import.Stderr().c_str());
    return false;
  }
  *import_local_s = Ms_Since(start) / 1e3;
  test_support::TempDir cache("cogniflux-scale-cache");
  Server server(bus, {"--data-dir", cache.path(), "--store", uri});
  if (!server.Ok()) return false;
  figures->start = server.Answered_Ms();
  return Measure_Requests(clients, figures);
}

std::string Ratio(double a, double b) { return a < 0 || b <= 0 ? "-" : bench::Fixed(a / b, 2) + "x"; }

}  // namespace

int main(int argc, char** argv) {
  const int networks = argc > 1 ? std::atoi(argv[1]) : 100000;
  server_options.assign(argv + std::min(argc, 2), argv + argc);
  test_support::PrivateBus bus;
  if (!bus.ok()) {
    std::fprintf(stderr, "store_scale_bench: no private bus: %s\n", bus.error().c_str());
    return 1;
  }
  test_support::PostgresCluster cluster(/*durable=*/true);
  if (!cluster.Ok()) {
    std::fprintf(stderr, "store_scale_bench: no PostgreSQL cluster: %s\n", cluster.Error().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<test_support::ReplyCollector>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<test_support::ReplyCollector>(Client(c).c_str()));
  }
  struct Row {
    int networks;
    Figures files, shared;
    double import_local_s = -1;
  };
  std::vector<Row> rows = {{kSmall, {}, {}}, {networks, {}, {}}};
  for (Row& row : rows) {
    test_support::TempDir data("cogniflux-scale-bench");
    Clock::time_point made = Clock::now();
    if (!Write_Store(data.path(), row.networks)) return 1;
    std::printf("%d networks of %d clients written in %.1f s\n", row.networks, row.networks / 5, Ms_Since(made) / 1e3);
    std::fflush(stdout);
    if (!Measure_Files(bus, clients, data.path(), &row.files)) return 1;
    std::printf("file store: first start-up %.0f ms\n", row.files.first_start);
    std::fflush(stdout);
    // The shared store imports the file store as it was written, before the requests above changed it.
    test_support::TempDir copy("cogniflux-scale-bench");
    if (!Write_Store(copy.path(), row.networks)) return 1;
    if (!Measure_Shared(bus, clients, cluster, copy.path(), row.networks, &row.import_local_s, &row.shared)) return 1;
    std::printf("shared store: --import-local of %d networks in %.1f s (%.0f a second)\n", row.networks,
                row.import_local_s, row.networks / row.import_local_s);
    std::fflush(stdout);
  }
  const Row& small = rows[0];
  const Row& large = rows[1];
  auto line = [&](const char* what, double Figures::*field, bool rate) {
    auto shown = [&](double ms) {
      return rate ? (ms > 0 ? bench::Fixed(1e3 / ms, 0) + "/s" : "-") : bench::Fixed(ms, 2);
    };
    return std::vector<std::string>{what,
                                    shown(small.files.*field),
                                    shown(large.files.*field),
                                    Ratio(large.files.*field, small.files.*field),
                                    shown(large.shared.*field),
                                    Ratio(large.files.*field, large.shared.*field),
                                    shown(small.shared.*field)};
  };
  std::printf("\nms (import: a second), medians of %d (think cold: of %d clients' first thinks)\n\n", kRepetitions,
              kClients - 1);
  const std::string big = std::to_string(large.networks);
  bench::Markdown_Table(
      {"request", "files, " + std::to_string(small.networks), "files, " + big,
       big + " / " + std::to_string(small.networks),
       "PostgreSQL, " + big, "files / PostgreSQL", "PostgreSQL, " + std::to_string(small.networks)},
      {line("start until it answers", &Figures::start, false), line("list (5 networks)", &Figures::list, false),
       line("think cold", &Figures::think_cold, false), line("think warm", &Figures::think_warm, false),
       line("learn 2-4-1, one pass", &Figures::learn, false), line("import", &Figures::import, true)});
  std::printf("\n(the import ratios compare ms per import)\n");
  return 0;
}
