// The list of every signature a store holds (NetworkStore::Signatures) at 20,000 signatures of two networks
// each, on the file store and on the shared store in a private PostgreSQL cluster (fsync on), beside its peer
// in the same run: a List of each signature, as a caller without Signatures would have to make, timed on a
// sample of the signatures and scaled to all of them. The file store is made as a restored data directory
// (its files written, then placed by a start-up), the shared store by one INSERT of its rows.
// Usage: signatures_bench [signatures (20000)]. Prints the medians of kRepetitions and the ratios.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "bench/synthetic_data.h"
#include "platform/volume.h"
#include "server/store/file_network_store.h"
#include "server/store/network_tags.h"
#include "server/store/postgres_connection.h"
#include "server/store/postgres_network_store.h"
#include "server/store/postgres_schema.h"
#include "server/store/settings_directory.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRepetitions = 5;
constexpr int kNetworksEach = 2;
constexpr int kSample = 500;  // the signatures the peer lists, scaled to all

std::string Client(int c) { return "application/x-vnd.cogniflux-signatures-" + std::to_string(c); }

double Ms_Of(const std::function<bool()>& work) {
  const Clock::time_point start = Clock::now();
  if (!work()) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  double signatures_ms = -1;  // one Signatures("") of every signature
  double lists_ms = -1;       // a List of every signature, from the sample
};

Figures Measure(NetworkStore& store, int signatures) {
  Figures figures;
  std::vector<double> whole, listed;
  for (int r = 0; r < kRepetitions; ++r) {
    whole.push_back(Ms_Of([&] {
      std::vector<SignatureSummary> all;
      return store.Signatures("", &all).Ok() && int(all.size()) == signatures;
    }));
    listed.push_back(Ms_Of([&] {
      for (int c = 0; c < kSample; ++c) {
        std::vector<StoredNetworkInfo> networks;
        if (!store.List(Client(c * (signatures / kSample)), &networks).Ok() || networks.size() != kNetworksEach) {
          return false;
        }
      }
      return true;
    }) * double(signatures) / kSample);
  }
  figures.signatures_ms = bench::Median(whole);
  figures.lists_ms = bench::Median(listed);
  return figures;
}

bool Make_Files(const std::string& data, int signatures) {
  const std::string settings = data + "/home/config/settings/cogniflux/";
  if (std::system(("mkdir -p " + settings).c_str()) != 0) return false;
  for (int n = 0; n < signatures * kNetworksEach; ++n) {
    const std::string leaf = std::to_string(1700000000 + n);
    std::ofstream(settings + leaf) << bench::Small_Network_Text(n);
    std::ofstream sidecar(settings + Tags_Leaf(leaf));
    sidecar << Format_Tags(NetworkTags{Client(n / kNetworksEach), 1700000000000000000LL + n});
    if (!sidecar) return false;
  }
  return true;
}

std::string Ratio(double a, double b) { return a < 0 || b <= 0 ? "-" : bench::Fixed(a / b, 1) + "x"; }

}  // namespace

int main(int argc, char** argv) {
  const int signatures = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (signatures < kSample) {
    std::fprintf(stderr, "signatures_bench: at least %d signatures\n", kSample);
    return 2;
  }
  test_support::TempDir data("cogniflux-signatures-bench");
  if (!Make_Files(data.path(), signatures) || set_boot_volume_root(data.path().c_str()) != B_OK) return 1;
  FileNetworkStore files;
  StoreReconciliation done;
  if (!files.Prepare(&done).Ok() || done.networks_placed != signatures * kNetworksEach) {
    std::fprintf(stderr, "signatures_bench: the file store placed %d networks\n", done.networks_placed);
    return 1;
  }
  const Figures local = Measure(files, signatures);

  test_support::PostgresCluster cluster(/*durable=*/true);
  if (!cluster.Ok()) {
    std::fprintf(stderr, "signatures_bench: no cluster: %s\n", cluster.Error().c_str());
    return 1;
  }
  if (!cluster.Sql("CREATE DATABASE signatures").empty() ||
      !cluster.Sql("CREATE ROLE alice LOGIN").empty()) {
    return 1;
  }
  std::unique_ptr<PostgresConnection> admin;
  StoreSchemaState state;
  if (!PostgresConnection::Connect(cluster.Uri("postgres", "signatures"), &admin).Ok() ||
      !Ensure_Store_Schema(*admin, &state).Ok()) {
    return 1;
  }
  const std::string uri = cluster.Uri("alice", "signatures");
  std::unique_ptr<PostgresConnection> alice;
  if (!PostgresConnection::Connect(uri, &alice).Ok() ||
      !alice
           ->Run("INSERT INTO cogniflux.networks (signature, generation, file, created, network, network_id)"
                 " SELECT convert_to('application/x-vnd.cogniflux-signatures-' || (n / $2), 'UTF8'), -(n % $2),"
                 "  (1700000000 + n)::text, 1700000000000000000 + n, convert_to(repeat('x', 300), 'UTF8'),"
                 "  gen_random_uuid() FROM generate_series(0, $1 - 1) n",
                 {PostgresValue::Of(int64(signatures) * kNetworksEach), PostgresValue::Of(int64(kNetworksEach))})
           .Ok() ||
      !admin->Run("ANALYZE cogniflux.networks", {}).Ok()) {
    std::fprintf(stderr, "signatures_bench: the rows could not be made\n");
    return 1;
  }
  test_support::TempDir cache("cogniflux-signatures-cache");
  PostgresNetworkStore shared(uri, cache.path());
  if (!shared.Prepare(nullptr).Ok()) return 1;
  const Figures database = Measure(shared, signatures);

  std::printf("%d signatures of %d networks each, medians of %d:\n\n", signatures, kNetworksEach, kRepetitions);
  bench::Markdown_Table({"store", "Signatures (ms)", "a List of each (ms)", "List / Signatures"},
                        {{"files", bench::Fixed(local.signatures_ms, 1), bench::Fixed(local.lists_ms, 1),
                          Ratio(local.lists_ms, local.signatures_ms)},
                         {"PostgreSQL", bench::Fixed(database.signatures_ms, 1), bench::Fixed(database.lists_ms, 1),
                          Ratio(database.lists_ms, database.signatures_ms)}});
  return 0;
}
