// The removal record of a network file: a small file "<leaf>.cfx-removing" beside it, written inside the
// store update that drops the network (a learn's aging past the oldest generation kept, or a removal) and
// removed once the file and its sidecar are gone. The catalogue commits before the file is unlinked, so a
// stop of the server in between leaves a file without tags but with its sidecar, which start-up could not
// tell from a file restored behind the store's back; the record tells it to finish the removal
// (server/store/store_reconciler.h, docs/store.md).
//
// The record is text: a first line "cogniflux-removal 1", then "expired" or "removed".
//
// Thread rules: every function may be called from any thread.
#pragma once

#include <string>

#include "platform/support_defs.h"
#include "server/base/status.h"

enum class RemovalKind {
  kExpired,  // aged past the oldest generation kept: start-up removes it when it ranks past the five newest
  kRemoved,  // removed by a request: start-up removes it when the catalogue no longer tags it
};

// Writes the record of `leaf` of the settings directory (plain, not synced: it matters after a stop of the
// process, not of the machine). B_FILE_EXISTS when it has one.
status_t Write_Removal_Record(const std::string& leaf, RemovalKind kind);
// Reads the record of `leaf`. Not_Found when there is none; Corruption, with a sentence, when its text is
// not a record; IO_Error when it cannot be read.
Status Read_Removal_Record(const std::string& leaf, RemovalKind* kind);
// Whether `leaf` has a record, readable or not.
bool Has_Removal_Record(const std::string& leaf);
// Removes the record of `leaf`; B_OK when there was none.
status_t Remove_Removal_Record(const std::string& leaf);
