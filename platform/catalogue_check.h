// The catalogue check: what a program does at start-up, before it uses the boot volume's catalogue, to
// find out whether the catalogue file can be used, and to put a damaged one out of the way.
//
// Both calls work on the catalogue file itself with a connection of their own, not through the thread
// catalogues of the storage kit: call them before this process has used the catalogue of the current boot
// volume (a connection already open would go on using the file that was set aside).
//
// Thread rules: any thread, but not while another thread of the process uses the catalogue.
#pragma once

#include <string>

#include "platform/support_defs.h"

enum class CatalogueState {
  kMissing,  // there is no catalogue file: the first use makes an empty one
  kSound,    // SQLite's quick check passes
  kDamaged,  // not a database, or the quick check reports damage
};

// Ours. Checks the catalogue of the current boot volume with SQLite's quick check (a journal left by a
// crash is replayed first). On success *state says what was found and, for kDamaged, *problem (may be
// null) what the check reported. Returns B_NO_INIT before a root is set, or the status of a check that
// could not run (a catalogue that cannot be read says nothing about damage).
status_t check_boot_catalogue(CatalogueState* state, std::string* problem);

// Ours. Renames the catalogue of the current boot volume, with its -wal and -shm companions, to
// "catalogue.sqlite3.damaged-<UTC stamp>" (and "...-wal", "...-shm") in the same directory, so that the
// next use makes a new one and the old one stays for inspection; it is never deleted or replaced.
// *moved_to (may be null) gets the new path of the catalogue. B_ENTRY_NOT_FOUND when there is none.
status_t set_aside_boot_catalogue(std::string* moved_to);
