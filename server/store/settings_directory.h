// The settings directory of the file store: every name the store gives its files, folders and attributes,
// and the few file helpers that every part of the file store shares (the store itself,
// server/store/file_network_store.h; the sidecars, server/store/network_tags.h; the start-up reconcile,
// server/store/store_reconciler.h). Nothing else in the server names a file of the store. docs/store.md
// describes the layout.
//
// Thread rules: device_num is set once by FileNetworkStore::Prepare on the main thread and only read after;
// the functions may be called from any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/support_defs.h"
#include "server/store/lineage.h"

// The settings directory, on the boot volume.
extern const char* const path_name;  // "/boot/home/config/settings/cogniflux/"
// The attribute names.
extern const char* const attribute1;  // "CFLUX:Generation", 'LONG'
extern const char* const attribute2;  // "CFLUX:SignApp", 'CSTR'
extern const char* const attribute3;  // "CFLUX:Id", 'LLNG'
// A network's stable id (NetworkLineage::network_id), indexed; written with the lineage's attributes.
extern const char* const kNetworkIdAttribute;  // "CFLUX:NetworkId", 'CSTR'
// The device of the settings directory's volume; set once by FileNetworkStore::Prepare.
extern dev_t device_num;

// The generation that marks a network file start-up could not place although it knows whose it is (its
// damaged sidecar still names the client, or the catalogue had it as the client's): no think asks for it,
// and while a file of a signature holds it, that signature's networks are out of service (docs/store.md).
constexpr int32 kOutOfServiceGeneration = 1;
// Why a marked file could not be placed, as start-up found it.
extern const char* const kUnplacedAttribute;  // "CFLUX:Unplaced", 'CSTR'

// The record of a clean stop of the file store (server/store/clean_stop.h), beside the settings directory.
extern const char* const kCleanStopPath;  // "/boot/home/config/settings/cogniflux.clean-stop"

// The folder, inside the settings directory, for what the store cannot place.
extern const char* const kLostAndFound;  // "lost+found"

// The folder, inside the settings directory, of the signatures' records of names, pins and counts
// (server/store/signature_records.h): one file a signature, named by a digest of it (a signature comes from
// outside and never names a file).
extern const char* const kSignatureRecords;  // "signatures"
// "signatures/<32 hexadecimal digits of Signature_Digest>.json", inside the settings directory.
std::string Signature_Record_Leaf(const std::string& signature);
// Whether `name` is the leaf of a record file in that folder.
bool Is_Signature_Record_Leaf(const std::string& name);

// Leaf names of files being written begin with this, followed by the writer's process id and "-"; such a
// file whose process no longer runs is a leftover of a save cut short.
extern const char* const kSavingPrefix;  // ".cfx-saving-"

// Gives the network file `leaf` the tags of `generation` of `signature` (and id 0), and the attributes of
// `lineage` when it is not null (server/store/lineage.h). B_OK, or the status of the first attribute write that
// failed. Inside a BAttributeTransaction the writes join it.
status_t Tag_Network_File(const std::string& leaf, const std::string& signature, int32 generation,
                          const NetworkLineage* lineage = nullptr);

// Closes a platform file descriptor (from fs_open) when it goes out of scope.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser();
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// Writes the whole of `content` to the file descriptor (from fs_open or open(2)); B_OK or the write's status.
status_t Write_All(int fd, const std::string& content);

// The full path ("/boot/..." form) of a file of the settings directory.
std::string Store_Path(const std::string& leaf);

// The ending of a sidecar's leaf name (server/store/network_tags.h).
extern const char* const kTagsSuffix;  // ".cfx-tags"
// "<leaf>.cfx-tags".
std::string Tags_Leaf(const std::string& leaf);
// Whether `name` is a sidecar's leaf name; *network_leaf (may be null) gets the network file's leaf.
bool Is_Tags_Leaf(const std::string& name, std::string* network_leaf);

// The ending of the leaf name of a network file's removal record (server/store/removal_record.h).
extern const char* const kRemovalSuffix;  // ".cfx-removing"
// "<leaf>.cfx-removing".
std::string Removal_Leaf(const std::string& leaf);
// Whether `name` is a removal record's leaf name; *network_leaf (may be null) gets the network file's leaf.
bool Is_Removal_Leaf(const std::string& name, std::string* network_leaf);

// How many network files the settings directory at `directory` (a real path, not the "/boot/..." form) holds
// directly, and their bytes: its regular files but the sidecars, the removal records and the hidden files (the
// saves in progress among them).
// Zeros when it cannot be read.
struct SettingsDirectoryUsage {
  int64 networks = 0;
  int64 bytes = 0;
};
SettingsDirectoryUsage Settings_Directory_Usage(const std::string& directory);
