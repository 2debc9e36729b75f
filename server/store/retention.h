// The retention rule, in one place: which networks of a signature go when a network is added, when the
// signature keeps fewer, or when start-up finds more than it keeps (docs/store.md, "Names, pins and the count
// kept"). A signature keeps its networks_kept newest networks (NetworkStore::kNetworksKept unless it set
// another count); a named or pinned network is never aged out: the oldest network that is neither goes in
// its place, and when there is none the change is refused. With a bound on the whole store, an add that
// would pass it ages out one more network of its own signature, or is refused. Both stores' Add and Import,
// Set_Networks_Kept and the file store's start-up decide by Plan_Aging alone.
//
// Thread rules: plain functions of their arguments (Log_Aged_Out writes the log).
#pragma once

#include <string>
#include <vector>

#include "platform/support_defs.h"
#include "server/base/status.h"

// One network of a signature as the rule sees it.
struct RetainedNetwork {
  bool named_or_pinned = false;
};

// What the change is, for Plan_Aging.
struct AgingCase {
  bool adding = false;     // a new network joins the signature (it never goes)
  int32 networks_kept = 0;  // the signature's count
  int64 bound = 0;         // the store's most networks (0: none)
  int64 store_networks = 0;  // the networks the whole store holds before the change (with a bound)
};

// Which of `networks` (the signature's, newest first) go: *going gets their indexes, oldest first. Ok; or
// Refused, with a sentence naming `signature`, the count or the bound and what to do, when the networks
// that may go are too few for the rule (then *going still holds every one that may go, for a start-up
// that keeps what it cannot age out; a learn stores nothing).
Status Plan_Aging(const std::string& signature, const std::vector<RetainedNetwork>& networks, const AgingCase& change,
                  std::vector<size_t>* going);

// The log's line for a network aged out: "aged out network FILE (id ID) of SIGNATURE", at info priority.
void Log_Aged_Out(const std::string& file, const std::string& network_id, const std::string& signature);
