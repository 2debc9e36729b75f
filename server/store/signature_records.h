// The file store's records of what a signature keeps besides its networks (SignatureRecord: its count, its
// names and its pins): one small JSON file a signature in the folder kSignatureRecords of the settings
// directory, named by a digest of the signature and holding the signature itself (escaped as a sidecar
// writes it), so that it survives a rebuild of the catalogue as the files do. A signature with the default
// record has no file. docs/store.md, "Names, pins and the count kept", gives the format.
//
// Thread rules: the functions may be called from any thread; a signature's record is written only under that
// signature's lock (the store's mutex and catalogue transaction), so a read beside a write sees the old
// record or the new one, never a part.
#pragma once

#include <string>
#include <vector>

#include "platform/support_defs.h"
#include "server/base/status.h"
#include "server/store/network_store.h"

// The record of `signature`: the default one when it has no file. Corruption naming the file when its text
// is not a record of that signature; IO_Error when it cannot be read.
Status Read_Signature_Record(const std::string& signature, SignatureRecord* record);
// Writes the record of `signature` atomically (a temporary file, synced, renamed over the old one, the folder
// synced); a default record removes the file. B_OK or the failing step's status; on failure the old record
// stays.
status_t Write_Signature_Record(const std::string& signature, const SignatureRecord& record);

// A record file as start-up finds it.
struct SignatureRecordFile {
  std::string leaf;       // inside the settings directory ("signatures/<digest>.json")
  std::string signature;  // when it reads
  SignatureRecord record;
  Status read;            // ok, or why it does not read
};
// Every record file of the folder (none when there is no folder).
std::vector<SignatureRecordFile> Read_Signature_Records();
// Moves a record file that does not read into lost+found/ ("signature-<digest>.json"); B_OK or why not.
status_t Set_Aside_Signature_Record(const std::string& leaf, std::string* moved_to);
