// ServerParts: what the handlers of the requests work with, handed to them by the application object that
// owns it all (server/cogniflux_app.h) and never reached through a global: the network store, the registry
// of running learns, the think cache, the memory budget, the queues of the workers and the facts that the
// status tells.
//
// Thread rules: every pointer is set before the first request is admitted and stays valid until the last has
// been served; each part states its own thread rules. The facts are read-only.
#pragma once

#include <functional>
#include <string>

#include "platform/support_defs.h"

class BBusObject;
class LearnJobs;
class MemoryBudget;
class NetworkCache;
class NetworkStore;
class RequestLedger;
class RunningLearns;
class WorkQueue;

// What the status request ('stat') tells of the server beside its parts.
struct ServerFacts {
  std::string data_directory;
  bigtime_t start_time = 0;  // system_time() of the start
  // The direct lines open now (server/direct_lines.h); null when the server has none.
  std::function<int32()> open_lines;
};

struct ServerParts {
  NetworkStore* store = nullptr;
  RunningLearns* learns = nullptr;
  NetworkCache* think_cache = nullptr;
  MemoryBudget* budget = nullptr;
  // The requests of the last few minutes by token, and their replies (server/requests/request_ledger.h).
  RequestLedger* ledger = nullptr;
  // The requests waiting for a worker; a cancel takes learns out of the first. Null before the workers run.
  WorkQueue* learn_queue = nullptr;
  WorkQueue* think_queue = nullptr;
  // The server object of the typed interface, which announces stored and removed networks; null when the
  // server serves none.
  BBusObject* typed_object = nullptr;
  // The jobs of the typed Learn; null when the server serves no typed interface.
  LearnJobs* learn_jobs = nullptr;
  ServerFacts facts;
};
