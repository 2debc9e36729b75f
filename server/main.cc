// cogniflux-server: the background server that trains and runs networks for the clients of the session bus.
//
// Options: --data-dir DIR (the boot volume's root; default $XDG_DATA_HOME/cogniflux, else
// ~/.local/share/cogniflux), --max-patterns N (default 0: no count), --max-training-seconds S (default 3600),
// --learn-workers N and --think-workers N (default: the number of cores each), --max-queued N (default
// 1000) and --max-queued-mib MIB (default 1024) per kind of request, --memory-budget MIB (default: half of
// the physical memory), --full-reconcile (the whole start-up check of the local store even after a clean
// stop), --owner-only (learn and think requests only from the process that owns the signature's
// bus name), --store URI (a postgresql:// URI: the networks live in that database, shared with other
// servers; without it, in the files of the data directory), --store-connections N (default 8: the most
// connections of the learns and thinks to that database at once), --store-lock-timeout S (10),
// --store-statement-timeout S (60) and --store-wait S (30: for a connection), --max-lines N (default 64),
// --max-lines-per-process N (default 16), --line-frame-seconds S (default 10) and --line-idle-seconds S
// (default 600) for the direct lines, --log-level LEVEL (default info: server/base/request_log.h),
// --metrics-address HOST:PORT (an HTTP endpoint of the metrics, protocol/metrics.h), --version. With --store,
// --init-store creates or upgrades the database's schema and --import-local DIR copies the local store under
// DIR into it; both end when done, without the bus. docs/operations.md tells how to run it and how to choose them.
// --max-networks N (default 0: no bound) bounds the networks the whole store holds.
#include <malloc.h>
#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/base/request_log.h"
#include "server/base/server_limits.h"
#include "server/cogniflux_app.h"
#include "server/store/store_tools.h"

namespace {

std::string Default_Data_Dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg) + "/cogniflux";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    if (const passwd* entry = getpwuid(getuid())) home = entry->pw_dir;
  }
  return std::string(home != nullptr ? home : ".") + "/.local/share/cogniflux";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App options{"Cogniflux server: trains and runs backpropagation networks for the clients of the session bus",
                   "cogniflux-server"};
  options.set_version_flag("--version", std::string("cogniflux-server ") + COGNIFLUX_VERSION,
                           "Print the version and exit");
  std::string data_dir = Default_Data_Dir();
  options.add_option("--data-dir", data_dir, "Root of the boot volume that holds the network store")
      ->capture_default_str();
  options
      .add_option("--max-patterns", server_limits.max_patterns,
                  "Most patterns accepted in one learn request; 0 for no count, the memory budget bounding them")
      ->capture_default_str()
      ->check(CLI::Range(0, INT32_MAX));
  options
      .add_option("--max-training-seconds", server_limits.max_training_seconds,
                  "Longest training of one learn request, in seconds")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 1e9));
  server_limits.learn_workers = server_limits.think_workers = Processor_Cores();
  server_limits.memory_budget_mib = Default_Memory_Budget_Mib();
  options.add_option("--learn-workers", server_limits.learn_workers, "Learn requests served at once")
      ->capture_default_str()
      ->check(CLI::Range(1, 1024));
  options.add_option("--think-workers", server_limits.think_workers, "Think requests served at once")
      ->capture_default_str()
      ->check(CLI::Range(1, 1024));
  options
      .add_option("--max-queued", server_limits.max_queued,
                  "Most learn requests, and most think requests, waiting for a worker; more are refused busy")
      ->capture_default_str()
      ->check(CLI::Range(1, 1'000'000));
  options
      .add_option("--max-queued-mib", server_limits.max_queued_mib,
                  "Most MiB the waiting learn requests, and the waiting think requests, may hold")
      ->capture_default_str()
      ->check(CLI::Range(int64(1), int64(1) << 30));
  options
      .add_option("--memory-budget", server_limits.memory_budget_mib,
                  "MiB the requests being served may hold at once (learns together at most 3/4 of it)")
      ->capture_default_str()
      ->check(CLI::Range(int64(16), int64(1) << 30));  // below 16 MiB even the smallest request could not fit
  options.add_flag("--full-reconcile", server_limits.full_reconcile,
                   "Check the catalogue and read every network file at start-up, even after a clean stop");
  options.add_flag("--owner-only", server_limits.owner_only,
                   "Serve learn and think requests only from the process that owns the request's signature");
  options
      .add_option("--think-cache-mib", server_limits.think_cache_mib, "MiB of loaded networks kept for the thinks")
      ->capture_default_str()
      ->check(CLI::Range(int64(0), int64(1) << 20));
  options
      .add_option("--max-networks", server_limits.max_networks,
                  "Most networks the store holds; a learn beyond it ages out its signature's oldest network that is "
                  "neither named nor pinned, or is refused (0: no bound)")
      ->capture_default_str()
      ->check(CLI::Range(int64(0), int64(1) << 40));
  options.add_option("--store", server_limits.store_uri,
                     "A postgresql:// URI (any libpq connection string) of a shared store; default: the local one");
  options
      .add_option("--store-connections", server_limits.store_connections,
                  "Most connections of the learns and thinks to the --store database at once (list, export, import and "
                  "remove have one more); more requests wait for one")
      ->capture_default_str()
      ->check(CLI::Range(1, 1024));
  options
      .add_option("--store-lock-timeout", server_limits.store_lock_timeout,
                  "Seconds a statement on the --store database waits for a lock before its request fails")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 86400.0));
  options
      .add_option("--store-statement-timeout", server_limits.store_statement_timeout,
                  "Seconds one statement on the --store database may run before its request fails")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 86400.0));
  options
      .add_option("--store-wait", server_limits.store_wait,
                  "Seconds a request waits for a free connection to the --store database before it is refused busy")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 86400.0));
  options
      .add_option("--max-lines", server_limits.max_lines,
                  "Most direct lines open at once, each a socket and a thread of its own (0: none)")
      ->capture_default_str()
      ->check(CLI::Range(0, 4096));
  options
      .add_option("--max-lines-per-process", server_limits.max_lines_per_process,
                  "Most direct lines one client process may hold at once")
      ->capture_default_str()
      ->check(CLI::Range(1, 4096));
  options
      .add_option("--line-frame-seconds", server_limits.line_frame_seconds,
                  "Seconds within which the rest of a message must come once it has begun on a direct line")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 1e6));
  options
      .add_option("--line-idle-seconds", server_limits.line_idle_seconds,
                  "Seconds a direct line may go without a request before the server closes it")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 1e9));
  options.add_option("--metrics-address", server_limits.metrics_address,
                     "HOST:PORT of an HTTP endpoint serving the metrics in the Prometheus text format at /metrics "
                     "(port 0: any free one, logged); default: none");
  std::string log_level = "info";
  options
      .add_option("--log-level", log_level,
                  "The least important log lines written: error, warning, notice, info (each think is a debug line, "
                  "summed up every 10 s at info) or debug")
      ->capture_default_str()
      ->check(CLI::IsMember({"error", "warning", "notice", "info", "debug"}));
  bool init_store = false;
  options.add_flag("--init-store", init_store, "Create or upgrade the schema of the --store database, then end");
  std::string import_local;
  options.add_option("--import-local", import_local,
                     "Copy the local store under DIR (a --data-dir) into the --store database, then end");
  CLI11_PARSE(options, argc, argv);
  LogPriority level = LogPriority::kInfo;
  Log_Level_From_Name(log_level, &level);
  Set_Log_Level(level);
  if (init_store) return Init_Store(server_limits.store_uri);
  if (!import_local.empty()) return Import_Local_Store(server_limits.store_uri, import_local);
  Fit_Pools_To_Open_File_Limit(&server_limits);
  // Blocks from 128 KiB up (a request's items, patterns, weights, file texts) are mapped on their own and go
  // back to the system when freed. Left to itself the allocator raises this bound to the largest block freed
  // so far (up to 32 MiB), and then keeps up to twice that at the top of each thread's heap, where
  // malloc_trim does not reach: tens of megabytes resident after every large learn.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  my_app = new CognifluxApp(data_dir);
  if (my_app->InitCheck() != B_OK) {
    delete my_app;
    return 1;
  }
  my_app->Run();
  // A loop that ended without a quit request lost the bus: a failure, so that a supervisor restarts us.
  const int status = my_app->Started() ? (my_app->Quit_Was_Requested() ? 0 : 1) : (my_app->Duplicate() ? 0 : 1);
  const int32 unfinished = my_app->Stop_Workers();
  // The typed callers' answers ("Server quitting" among them) leave through the loop's connection.
  my_app->SendPending();
  Log_Think_Summary(/*now_anyway=*/true);
  if (my_app->Started()) {
    Log_Line(status == 0 ? "quitting" : "quitting: the session bus is gone",
             status == 0 ? LogPriority::kNotice : LogPriority::kError);
  }
  if (unfinished > 0) {
    // Stop_Workers waited its bounded time and these are still in work: the process ends under them. A save
    // they leave unfinished is only a temporary file, removed at the next start.
    Log_Line(std::to_string(unfinished) + " requests unfinished at quit", LogPriority::kWarning);
    std::fflush(nullptr);
    _exit(status);
  }
  if (my_app->Started()) my_app->Note_Clean_Stop();
  delete my_app;
  my_app = nullptr;
  return status;
}
