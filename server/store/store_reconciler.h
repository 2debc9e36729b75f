// The start-up reconciliation of the network store: the files of the settings directory and their sidecars
// are the truth, the catalogue an index made to agree with them. docs/store.md gives the rules.
//
// Thread rules: called once, at start-up, on the main thread, before any request is served. Another
// server sharing the data directory may run: the placement is one catalogue transaction, and files young
// enough to be another server's save in progress are left alone.
#pragma once

#include "server/base/status.h"
#include "server/store/network_store.h"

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
