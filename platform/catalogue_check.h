// The catalogue check: what a program does at start-up, before it serves from the boot volume's catalogue,
// to find out whether the catalogue file can be used, to put a damaged one out of the way, and to read what a
// catalogue recorded of files it no longer vouches for.
//
// The calls work on the catalogue file itself with a connection of their own, not through the thread
// catalogues of the storage kit. set_aside_boot_catalogue closes the calling thread's own catalogue first;
// no other thread of the process may have one open (it would go on using the file that was set aside).
//
// Thread rules: any thread, but not while another thread of the process uses the catalogue.
#pragma once

#include <map>
#include <string>

#include "platform/support_defs.h"

enum class CatalogueState {
  kMissing,  // there is no catalogue file: the first use makes an empty one
  kSound,    // SQLite's integrity check passes
  kDamaged,  // not a database, or the integrity check reports damage
};

// Ours. Checks the catalogue of the current boot volume with SQLite's integrity check (a journal left by a
// crash is replayed first), which also finds an index whose entries disagree with its table (the quick
// check does not: a query would then find files by values they do not have). It reads every page, so it
// takes time in proportion to the catalogue's size. On success *state says what was found and, for
// kDamaged, *problem (may be null) what the check reported. Returns B_NO_INIT before a root is set, or the
// status of a check that could not run (a catalogue that cannot be read says nothing about damage).
status_t check_boot_catalogue(CatalogueState* state, std::string* problem);

// Ours. Renames the catalogue of the current boot volume, with its -wal and -shm companions, to
// "catalogue.sqlite3.damaged-<UTC stamp>" (and "...-wal", "...-shm") in the same directory, so that the
// next use makes a new one and the old one stays for inspection; it is never deleted or replaced. The
// calling thread's own catalogue is closed first (a transaction of it is rolled back).
// *moved_to (may be null) gets the new path of the catalogue. B_ENTRY_NOT_FOUND when there is none.
status_t set_aside_boot_catalogue(std::string* moved_to);

// Ours. Closes the catalogue of every thread of the process, so that the catalogue can be checked and set
// aside after the process has used it (a connection of another thread, closed after the set-aside, would
// delete the new catalogue's journal by its name); each thread opens the catalogue again at its next use.
// REQUIRES: no thread is inside a call of the storage kit meanwhile.
void close_boot_catalogues();

// Ours. What the catalogue of the current boot volume records of the attribute `name` for the files
// directly inside `directory` (a "/boot/..." path), by leaf name: the bytes last written, whether or not the
// file now at that path is the one they were written for. A copy or a restore of the volume keeps these
// rows while every file gets a new identity, so the kit no longer gives them as attributes; a program may
// take them as a hint of what its files were, never as their attributes. Read-only, with a connection of
// its own. B_OK with *records (empty when there is no catalogue), B_NO_INIT before a root is set, or the
// status of a read that failed (a damaged catalogue).
status_t read_recorded_attribute(const char* directory, const char* name, std::map<std::string, std::string>* records);

// Ours. What tells the catalogue files of the current boot volume as they are now from any later state,
// without opening them: a line of the catalogue's inode, size and modification time and its -wal's ("none"
// for a file that is not there, or a -wal that is empty). B_NO_INIT before a root is set; the status of a file
// that cannot be looked at.
status_t boot_catalogue_stamp(std::string* stamp);
// Ours. For a program that stops: folds the -wal of the current boot volume's catalogue into the catalogue
// file with the calling thread's connection (a checkpoint that empties the -wal), then gives
// boot_catalogue_stamp. B_BUSY when another connection, of this process or another, kept the checkpoint from
// finishing (another program uses the catalogue, so its state cannot be vouched for); the catalogue's status
// when it cannot be opened.
status_t settle_boot_catalogue(std::string* stamp);
