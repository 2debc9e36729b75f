// The boot volume's files: the files there carry attributes kept in the volume's catalogue
// (platform/catalogue.h); the root and the path rules are in platform/boot_volume.h.
//
// The file calls below stand for the system calls of the same purpose and keep the catalogue in step:
// removing a file through fs_remove drops its attributes, renaming through fs_rename carries them along.
// A file removed or renamed behind the layer's back loses its attributes (the catalogue notices and drops
// them when it meets them).
//
// Thread rules: every call may be made from any thread.
#pragma once

#include <sys/types.h>

#include "platform/boot_volume.h"
#include "platform/support_defs.h"

// The st_dev of the volume holding `path` (never 0 for a real volume). On failure the negative status,
// converted to dev_t: test with static_cast<status_t>(dev) < 0.
dev_t dev_for_path(const char* path);

// Ours, standing for open(2): resolves "/boot/" paths; the descriptor is close-on-exec. Returns the file
// descriptor or a negative status.
int fs_open(const char* path, int openMode, mode_t perms = 0644);
status_t fs_close(int fd);
status_t fs_sync(int fd);  // fsync, for durable saves
// Removes the file (or empty directory) and all its attributes. Inside a BAttributeTransaction of the
// calling thread the attributes go at once (within the transaction) and the file is unlinked only when the
// transaction commits; a rollback keeps the file and its attributes.
status_t fs_remove(const char* path);
// Renames; the attributes follow the file (for a directory, those of every file below it).
// replace=false never overwrites: B_FILE_EXISTS when `to` exists. Refused with B_NOT_ALLOWED inside a
// BAttributeTransaction of the calling thread (a rename cannot be rolled back).
status_t fs_rename(const char* from, const char* to, bool replace = true);

// A volume, named by its device number. The layer knows one volume with a catalogue: the boot volume.
// A BVolume is a plain value; it may be copied and used on any thread.
class BVolume {
 public:
  BVolume();                        // InitCheck() is B_NO_INIT
  explicit BVolume(dev_t device);   // see SetTo
  status_t InitCheck() const;
  dev_t Device() const;
  // B_OK when `device` is the device of the boot volume; B_BAD_VALUE otherwise (the volume is then unset).
  status_t SetTo(dev_t device);

 private:
  dev_t device_ = 0;
  status_t status_ = B_NO_INIT;
};
