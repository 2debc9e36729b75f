// The start-up reconciliation of the network store: the files of the settings directory and their sidecars
// are the truth, the catalogue an index made to agree with them. docs/store.md gives the rules.
//
// Thread rules: called once, at start-up, on the main thread, before any request is served. Another
// server sharing the data directory may run: the placement is one catalogue transaction, and files young
// enough to be another server's save in progress are left alone.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/support_defs.h"
#include "server/status.h"

// What start-up did to the store, for the log.
struct StoreReconciliation {
  bool catalogue_made = false;         // there was no catalogue: a new one was made
  std::string catalogue_set_aside;     // where a damaged catalogue was moved ("" when it was sound)
  std::string catalogue_damage;        // what the check reported about it
  int32 temporaries_removed = 0;       // files of saves cut short (their process is gone)
  int32 networks_placed = 0;           // network files holding a generation afterwards
  std::map<std::string, int32> retagged;  // per client signature, the files whose tags were written anew
  std::vector<std::string> conflicts;  // one sentence per generation claimed by several files
  int32 sidecars_written = 0;          // sidecars made for tagged files of an earlier version
  std::vector<std::string> lost_and_found;  // leaves moved into lost+found/, each with the reason
  std::vector<std::string> problems;   // files that could not be looked at or moved, one sentence each
};

// The folder, inside the settings directory, for what the store cannot place.
extern const char* const kLostAndFound;  // "lost+found"

// Reconciles the catalogue with the settings directory (docs/store.md, "Start-up"):
// - removes the temporaries of saves whose process no longer runs;
// - moves into lost+found/ (never deletes): network-named files with neither sidecar nor tags and sidecars
//   without their network file or that cannot be read, when last written more than ten minutes ago;
// - places every network file with a sidecar, and every tagged one without (its sidecar is then written,
//   with a creation time that keeps the catalogue's order): per signature ranked by creation time, the five
//   newest get generations 0 to -4 and are tagged anew where the catalogue disagrees, in one transaction;
//   the older ones lose their tags and move into lost+found/ with their sidecars.
// Returns ok; Not_Stored when the catalogue transaction could not be made or committed (the catalogue is
// then as before); IO_Error when the settings directory cannot be named. The text is the platform's reason
// alone. A file that cannot be looked at is noted in done->problems and left.
Status Reconcile_Store(StoreReconciliation* done);
