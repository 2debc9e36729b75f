// ServerLimits: the bounds the server puts on every request and on its work as a whole, set once from the
// command line.
//
// main fills server_limits before the application object is made (the pool sizes and the memory budget
// start at defaults of this machine, then Fit_Pools_To_Open_File_Limit may shrink the pools); afterwards it
// is only read, by any thread.
#pragma once

#include <string>

#include "platform/support_defs.h"

struct ServerLimits {
  int32 max_patterns = 0;              // --max-patterns: patterns in one learn request (0: no count, the budget bounds)
  double max_training_seconds = 3600;  // --max-training-seconds: training time of one learn request
  int32 learn_workers = 1;             // --learn-workers: learn requests served at once
  int32 think_workers = 1;             // --think-workers: think requests served at once
  int32 max_queued = 1000;             // --max-queued: requests waiting for a worker, per kind
  int64 max_queued_mib = 1024;         // --max-queued-mib: bytes of the requests waiting, per kind
  int64 memory_budget_mib = 1024;      // --memory-budget: what the requests being served may hold at once
  int32 learn_share_percent = 75;      // of the memory budget, the most the learns may hold together
  bool owner_only = false;             // --owner-only: learn and think only from the signature's owner
  int64 think_cache_mib = 256;         // --think-cache-mib: loaded networks kept for the thinks
  std::string store_uri;               // --store: a postgresql:// URI of a shared store; "" the local one
  bool full_reconcile = false;         // --full-reconcile: the whole start-up check even after a clean stop
  std::string metrics_address;         // --metrics-address HOST:PORT of the HTTP metrics endpoint; "" none
  int32 store_connections = 8;         // --store-connections: most connections to the shared store at once
  int64 max_networks = 0;              // --max-networks: most networks the store holds (0: no bound)
  double store_lock_timeout = 10;      // --store-lock-timeout: seconds a statement of the store waits for a lock
  double store_statement_timeout = 60;  // --store-statement-timeout: seconds one statement of the store may run
  double store_wait = 30;              // --store-wait: seconds a request waits for a connection to the store
  int32 max_lines = 64;                // --max-lines: direct lines open at once (0: none)
  int32 max_lines_per_process = 16;    // --max-lines-per-process: direct lines one client process holds at once
  double line_frame_seconds = 10;      // --line-frame-seconds: the rest of a frame begun on a line must come in this
  double line_idle_seconds = 600;      // --line-idle-seconds: a line with no request for this long is closed
};

extern ServerLimits server_limits;

// The number of processor cores (the default of both pool sizes); at least 1.
int32 Processor_Cores();
// Half of the machine's physical memory in MiB (the default memory budget); at least 64.
int64 Default_Memory_Budget_Mib();

// Descriptors one worker may hold at once: its bus connection, its catalogue connection with the
// catalogue's WAL and shared-memory files, a network file being read or written and its directory.
inline constexpr int32 kDescriptorsPerWorker = 6;
// Descriptors one direct line holds: a worker's, its socket in place of a bus connection, and the eventfd
// that wakes its reader when the signature's name changes owner.
inline constexpr int32 kDescriptorsPerLine = kDescriptorsPerWorker + 1;
// Descriptors of the server outside the workers: standard streams, the loop's bus connection and the
// main thread's own, its catalogue, the idle bus connections the platform keeps, and some to spare.
inline constexpr int32 kDescriptorsReserved = 48;

// Raises the soft RLIMIT_NOFILE to the hard limit, then, when the limit still cannot hold every worker's
// and every direct line's descriptors beside kDescriptorsReserved, lowers max_lines first and then makes
// both pools smaller (in proportion, each keeping at least one worker), and logs it. Returns the soft limit
// in effect afterwards.
int64 Fit_Pools_To_Open_File_Limit(ServerLimits* limits);
