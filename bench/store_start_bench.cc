// The file store's start-up on a large store: N networks of N/5 clients (five each), every network file with
// its sidecar, and a catalogue made by a first start-up from them (as on a copy of a data directory). Then,
// on that catalogue, timed once each:
//   - SQLite's quick check and integrity check of the catalogue (the start-up check is the integrity check);
//   - a whole start-up (FileNetworkStore::Prepare: the check, the read of what the catalogue recorded, the
//     reconciliation with every file and sidecar, the read of every network file);
//   - the same on a catalogue deleted beforehand (a start-up that makes it anew from the sidecars);
//   - a think's look-up (FileNetworkStore::Find) of 2000 clients' networks, the first since the catalogue
//     changed (the query and its checks) and again (kept by the thread while nothing changes).
// Usage: store_start_bench [networks (100000)] [curve points per network (100)]. A plain program; the data
// directory is made under $TMPDIR and removed at the end.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/synthetic_data.h"
#include "platform/catalogue_check.h"
#include "platform/volume.h"
#include "server/store/file_network_store.h"
#include "server/store/network_tags.h"
#include "server/store/settings_directory.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds_Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

NetworkLineage Lineage(int points) {
  NetworkLineage lineage;
  lineage.layers = std::vector<int32>{2, 4, 1};
  lineage.learning_rate = 0.5;
  lineage.momentum_term = 0.9;
  lineage.tolerance = 0.1;
  lineage.random_seed = 42;
  lineage.tolerated_failures = 0;
  lineage.passes = points;
  lineage.unlearned = 0;
  lineage.patterns = 4;
  lineage.final_error = 0.0068;
  lineage.training_seconds = 0.02;
  lineage.data_digest = "sha256:" + std::string(64, 'a');
  lineage.origin = kOriginTrained;
  if (points > 0) {
    lineage.curve.emplace();
    for (int p = 1; p <= points; ++p) lineage.curve->push_back(CurvePoint{p, p % 5, 0.25 / p});
  }
  return lineage;
}

bool Write(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  return bool(out);
}

// Runs `pragma` on the catalogue with a connection of its own; its first row.
std::string Pragma(const std::string& catalogue, const char* pragma) {
  sqlite3* db = nullptr;
  std::string result = "(cannot open)";
  if (sqlite3_open_v2(catalogue.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, pragma, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return result;
}

off_t Size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int networks = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int points = argc > 2 ? std::atoi(argv[2]) : 100;
  test_support::TempDir root("cogniflux-store-start-bench");
  if (set_boot_volume_root(root.path().c_str()) != B_OK) return 1;
  const std::string settings = root.path() + "/home/config/settings/cogniflux";
  if (create_directory(path_name, 0777) != B_OK) return 1;

  const Clock::time_point made = Clock::now();
  const NetworkLineage lineage = Lineage(points);
  for (int n = 0; n < networks; ++n) {
    const std::string leaf = std::to_string(1700000000 + n);
    const NetworkTags tags{"application/x-vnd.bench-" + std::to_string(n / 5), 1700000000000000000LL + n, lineage};
    if (!Write(settings + "/" + leaf, bench::Small_Network_Text(n)) ||
        !Write(settings + "/" + Tags_Leaf(leaf), Format_Tags(tags))) {
      std::fprintf(stderr, "cannot write the store\n");
      return 1;
    }
  }
  std::printf("%d networks of %d clients, curves of %d points: files written in %.1f s\n", networks, networks / 5,
              points, Seconds_Since(made));

  FileNetworkStore store;
  StoreReconciliation done;
  Clock::time_point start = Clock::now();
  Status prepared = store.Prepare(&done);
  const double first = Seconds_Since(start);
  if (!prepared.Ok() || done.networks_placed != networks) {
    std::fprintf(stderr, "the first start-up placed %d networks: %s\n", done.networks_placed,
                 prepared.To_String().c_str());
    return 1;
  }
  // The next start-up's check opens the catalogue anew: this process's connection goes first.
  set_boot_volume_root(root.path().c_str());
  const std::string catalogue = root.path() + "/.cogniflux/catalogue.sqlite3";
  Pragma(catalogue, "PRAGMA wal_checkpoint(TRUNCATE)");
  std::printf("catalogue: %.1f MiB\n", double(Size(catalogue)) / (1024 * 1024));

  start = Clock::now();
  const std::string quick = Pragma(catalogue, "PRAGMA quick_check");
  std::printf("quick check:                     %7.2f s (%s)\n", Seconds_Since(start), quick.c_str());
  start = Clock::now();
  CatalogueState state = CatalogueState::kMissing;
  std::string problem;
  const status_t checked = check_boot_catalogue(&state, &problem);
  std::printf("integrity check (start-up's):    %7.2f s (%s)\n", Seconds_Since(start),
              checked == B_OK && state == CatalogueState::kSound ? "sound" : problem.c_str());

  set_boot_volume_root(root.path().c_str());
  start = Clock::now();
  prepared = store.Prepare(&done);
  std::printf("start-up on the catalogue:       %7.2f s (%d networks placed, %zu re-tagged clients)\n",
              Seconds_Since(start), done.networks_placed, done.retagged.size());
  if (!prepared.Ok()) return 1;

  set_boot_volume_root(root.path().c_str());
  for (const char* ending : {"", "-wal", "-shm"}) unlink((catalogue + ending).c_str());
  start = Clock::now();
  prepared = store.Prepare(&done);
  std::printf("start-up without a catalogue:    %7.2f s (%d networks placed)\n", Seconds_Since(start),
              done.networks_placed);
  std::printf("(the first start-up, on files without a catalogue, took %.2f s)\n", first);
  if (!prepared.Ok()) return 1;

  // A think's look-up of a network this thread has not found since the catalogue last changed: the query
  // and the checks of the client's files and sidecars (later ones are kept while nothing changes).
  const int clients = std::min(networks / 5, 2000);
  int found = 0;
  start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    StoredNetwork network;
    found += store.Find("application/x-vnd.bench-" + std::to_string(c), -(c % 5), &network).Ok();
  }
  const double per_find = Seconds_Since(start) / clients;
  start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    StoredNetwork network;
    found += store.Find("application/x-vnd.bench-" + std::to_string(c), -(c % 5), &network).Ok();
  }
  std::printf("a think's look-up, first since a change: %6.1f us; again: %6.1f us (%d of %d found)\n",
              per_find * 1e6, Seconds_Since(start) / clients * 1e6, found, 2 * clients);
  return found == 2 * clients ? 0 : 1;
}
