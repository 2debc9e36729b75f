// The boot volume: paths beginning "/boot/" live under one root directory of the host, and the files
// there carry attributes kept in the volume's catalogue (platform/catalogue.h).
//
// Path rules: "/boot" and every path beginning "/boot/" resolve under the root set by
// set_boot_volume_root ("/boot/x/y" -> "<root>/x/y"; empty and "." components are dropped). A "/boot/"
// path with a ".." component is refused with B_BAD_VALUE, so such a path never leaves the root. Every other
// path is used as it is (relative paths are relative to the working directory).
//
// The file calls below stand for the system calls of the same purpose and keep the catalogue in step:
// removing a file through fs_remove drops its attributes, renaming through fs_rename carries them along.
// A file removed or renamed behind the layer's back loses its attributes (the catalogue notices and drops
// them when it meets them).
//
// Thread rules: every call may be made from any thread. set_boot_volume_root is meant to be called once at
// start, before other threads use the volume; calling it again (tests do) switches every thread to the new
// root at its next call.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/support_defs.h"

// Ours. Creates `directory` (and its parents, mode 0700 for the ones it makes) if needed and makes it the
// root of the boot volume. B_BAD_VALUE for an empty path, B_NOT_A_DIRECTORY when it is not a directory.
status_t set_boot_volume_root(const char* directory);
// Ours. The canonical absolute root, or nullptr before set_boot_volume_root succeeded. The text stays
// valid for the life of the process.
const char* boot_volume_root();
// Ours. "/boot/x" -> "<root>/x"; other paths unchanged. B_NO_INIT for a "/boot/" path before a root is set.
status_t resolve_path(const char* path, std::string* real);

// Creates the directory and all its missing parents with `mode` (before the umask). B_OK when it exists
// already; B_NOT_A_DIRECTORY when the path or a parent is something else.
status_t create_directory(const char* path, mode_t mode);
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

// Ours, for the storage kit itself: the current boot volume. Each set_boot_volume_root makes a new one
// (with a new generation); none is ever freed, so the pointer stays valid for the life of the process.
struct BootVolume {
  std::string root;  // canonical, absolute, no trailing "/" (unless it is "/")
  dev_t device = 0;
  uint64 generation = 0;
};
const BootVolume* current_boot_volume();  // nullptr before a root is set
// Ours, for the storage kit: the volume-relative form of a "/boot" path ("" for the root itself).
// B_BAD_VALUE for a path that is not a "/boot" path or that has a ".." component.
status_t boot_relative_path(const char* path, std::string* relative);
// Ours, for the storage kit: the volume-relative form of the absolute host path `real` ("" for the root
// itself), its directories resolved and a final link not followed. False when it lies outside the root.
bool volume_relative_path(const BootVolume& volume, const std::string& real, std::string* relative);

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
