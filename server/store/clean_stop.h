// The record of a clean stop of the file store: written when the server stops with nothing in work, it
// vouches that the settings directory and the catalogue are as the server left them, so that the next
// start-up need not check the catalogue and read every file again (docs/store.md, "Start-up"). It holds the
// settings directory's inode and its modification and change times (any file made, removed or renamed in it
// moves them), the number of its files and their newest change time (any file written since, in place too,
// has a later one: the next start-up looks at each file, but reads none), the catalogue's stamp
// (boot_catalogue_stamp: any write of the catalogue moves it) and the number of networks. The next start-up
// takes it away before anything else, so that a crash later leaves none, and trusts it only while all of these
// are as recorded. With a folder of signature records (server/store/signature_records.h) it holds its number of
// files and their newest change time too.
//
// Thread rules: the main thread, at a stop (nothing else in work) and at start-up (before the catalogue is
// opened).
#pragma once

#include <string>

#include "platform/support_defs.h"

// Writes the record (synced, by a rename) when the store is intact by what the names of the settings
// directory and the catalogue's records say: no leftover of a save, no removal record, every network file
// with its sidecar and its generation and every sidecar with its network file, no file marked out of
// service, and the catalogue settled (no other program using it). Otherwise removes an earlier record.
// Returns whether it was written.
bool Write_Clean_Stop();
// Takes the record away and says whether it vouches for the settings directory and the catalogue as they
// are now; *networks then gets the number of networks it recorded. False without a record, when it cannot be
// removed or read, or when anything it recorded differs.
bool Take_Clean_Stop(int32* networks);

// What a record vouched for, when the looks at the settings directory's files are left for later.
struct CleanStopRecord {
  int32 networks = 0;
  int64 files = 0;           // the settings directory's entries
  int64 newest_change = 0;   // their newest change time, nanoseconds since 1970
  std::string files_state;   // as Files_As_Recorded compares it
};
// Take_Clean_Stop but for the look at each file: true when the settings directory itself (so the names in it)
// and the catalogue are as recorded; *record then says what the files must be. A directory whose names are
// as recorded may still hold a file written in place since: Files_As_Recorded or File_As_Recorded says.
bool Take_Clean_Stop_But_Files(CleanStopRecord* record);
// Whether every file of the settings directory is as `record` has them (one fstatat each; none is opened).
bool Files_As_Recorded(const CleanStopRecord& record);
// Whether the file at host path `real` is there and was last changed no later than the files of `record`:
// any write since the record, in place too, gives it a later change time (one lstat).
bool File_As_Recorded(const std::string& real, const CleanStopRecord& record);
