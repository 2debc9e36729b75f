// The start-up reconciliation of the network store: the files of the settings directory and their sidecars
// are the truth, the catalogue an index made to agree with them. docs/store.md gives the rules.
//
// Thread rules: called once, at start-up, on the main thread, before any request is served; or, when a large
// store answered before its files were looked at, from the thread that found one changed, while no other call
// of the store is under way (server/store/deferred_start_check.h). Another
// server sharing the data directory may run: the placement is one catalogue transaction, and files young
// enough to be another server's save in progress are left alone.
#pragma once

#include <map>
#include <string>

#include "server/base/status.h"
#include "server/store/network_store.h"

// Reconciles the catalogue with the settings directory (docs/store.md, "Start-up"):
// - removes the temporaries of saves whose process no longer runs;
// - finishes the removals that a stop of the server cut short (server/store/removal_record.h);
// - moves into lost+found/ (never deletes): network-named files with neither sidecar nor tags, and whose
//   client cannot be told, and sidecars without their network file or that cannot be read, when the network
//   file (else the sidecar) was last written more than ten minutes ago;
// - places every network file with a sidecar, and every tagged one without (its sidecar is then written,
//   with a creation time that keeps the catalogue's order): per signature ranked by creation time, the five
//   newest get generations 0 to -4 and are tagged anew where the catalogue disagrees, in one transaction;
//   the older ones lose their tags and move into lost+found/ with their sidecars. A signature with a record
//   (server/store/signature_records.h) keeps what Plan_Aging keeps of them (server/store/retention.h): its
//   count newest and every named or pinned one; a record that does not read is set aside into lost+found/
//   first, with a line in done->problems;
// - marks with kOutOfServiceGeneration each file it cannot place but knows the client of (its damaged
//   sidecar names it, or `recorded_signatures`, what the catalogue had recorded by leaf before this start,
//   does), which puts that client's networks out of service;
// - notes in *done every file it could not place and why, and every placed network file that does not read
//   as a network.
// Returns ok; Corruption, with a sentence, when the catalogue is damaged (SQLite reports it, or it tags a
// file with facts that no change of the store makes: another signature than its sidecar's, an id other than
// 0): nothing was changed then, and the caller sets the catalogue aside and reconciles again; Not_Stored when
// the catalogue transaction could not be made or committed (the catalogue is then as before); IO_Error when
// the settings directory cannot be named. The text is the platform's reason alone but for Corruption. A file
// that cannot be looked at is noted in done->problems and left.
Status Reconcile_Store(const std::map<std::string, std::string>& recorded_signatures, StoreReconciliation* done);
