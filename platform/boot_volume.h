// The boot volume: paths beginning "/boot/" live under one root directory of the host (its device and
// a generation that tells one setting of the root from the next), for the storage kit's other parts to
// build on. The file calls and BVolume are in platform/volume.h, the attributes in platform/catalogue.h.
//
// Path rules: "/boot" and every path beginning "/boot/" resolve under the root set by
// set_boot_volume_root ("/boot/x/y" -> "<root>/x/y"; empty and "." components are dropped). A "/boot/"
// path with a ".." component is refused with B_BAD_VALUE, so such a path never leaves the root. Every other
// path is used as it is (relative paths are relative to the working directory).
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

// Ours, for the storage kit itself: the current boot volume. Each set_boot_volume_root makes a new one
// (with a new generation); none is ever freed, so the pointer stays valid for the life of the process.
struct BootVolume {
  std::string root;  // canonical, absolute, no trailing "/" (unless it is "/")
  dev_t device = 0;
  uint64 generation = 0;
  int fd = -1;  // the root directory, open for the *at() calls of the kit (never closed)
};
const BootVolume* current_boot_volume();  // nullptr before a root is set
// Ours, for the storage kit: the volume-relative form of a "/boot" path ("" for the root itself).
// B_BAD_VALUE for a path that is not a "/boot" path or that has a ".." component.
status_t boot_relative_path(const char* path, std::string* relative);
// Ours, for the storage kit: the volume-relative form of the absolute host path `real` ("" for the root
// itself), its directories resolved and a final link not followed. False when it lies outside the root.
bool volume_relative_path(const BootVolume& volume, const std::string& real, std::string* relative);
