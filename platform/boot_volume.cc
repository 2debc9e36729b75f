/*
 * Translates between "/boot" paths, host paths and volume-relative paths, and keeps the current
 * root. Setting a root makes the directory, canonicalises it and publishes a finished BootVolume
 * record through an atomic pointer; lookups load that pointer without the mutex, which only orders
 * the setters. Going from a "/boot" path to a host path is pure text work, while
 * volume_relative_path goes the other way and has the filesystem resolve the directories.
 */
#include "platform/boot_volume.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <string_view>

#include "platform/errors.h"
#include "platform/mutex.h"

namespace {

BMutex volume_mutex;
// A deque because push_back leaves existing elements where they are, so BootVolume pointers handed
// out earlier stay valid.
std::deque<BootVolume> all_volumes GUARDED_BY(volume_mutex);  // never shrinks
std::atomic<const BootVolume*> boot_volume{nullptr};

// Splits the part of a "/boot" path after "/boot" into its components; false for a "..".
bool volume_components(std::string_view rest, std::string* relative) {
  relative->clear();
  size_t start = 0;
  // "/x//./y" splits into "", "x", "", "." and "y", and gives "x/y". An empty rest takes one round
  // and gives "".
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") {
      if (!relative->empty()) relative->push_back('/');
      relative->append(part);
    }
    start = end + 1;
  }
  return true;
}

// The slash in the prefix keeps a sibling such as "/bootx" an ordinary host path.
bool is_boot_path(std::string_view path) { return path == "/boot" || path.starts_with("/boot/"); }

std::string join(const std::string& root, const std::string& relative) {
  if (relative.empty()) return root;
  return root == "/" ? "/" + relative : root + "/" + relative;
}

status_t make_directories(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? B_OK : B_NOT_A_DIRECTORY;
  // The search starts at 1 so that a leading "/" is never made: "/a/b" makes "/a", then, with no
  // slash left, "/a/b" itself.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
    if (!prefix.empty() && mkdir(prefix.c_str(), mode) != 0) {
      int error = errno;
      // EEXIST is normal for parents, and for a directory another process made meanwhile. The stat
      // below follows links, so a link to a directory passes.
      if (error != EEXIST) return status_from_errno(error);
      if (stat(prefix.c_str(), &st) != 0) return status_from_errno(errno);
      if (!S_ISDIR(st.st_mode)) return B_NOT_A_DIRECTORY;
    }
    if (slash == std::string::npos) return B_OK;
  }
}

}  // namespace

const BootVolume* current_boot_volume() { return boot_volume.load(std::memory_order_acquire); }

bool volume_relative_path(const BootVolume& volume, const std::string& real, std::string* relative) {
  size_t slash = real.find_last_of('/');
  std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : real.substr(0, slash));
  std::string leaf = slash == std::string::npos ? real : real.substr(slash + 1);
  char resolved[PATH_MAX];
  // Only the parent is resolved, so it must exist; the leaf is put back as spelled, which lets a
  // link be named rather than its target.
  if (realpath(directory.c_str(), resolved) == nullptr) return false;
  std::string full = resolved;
  if (leaf.empty() || leaf == ".") {
    // The directory itself.
  } else if (leaf == "..") {
    return false;
  } else {
    full = full == "/" ? "/" + leaf : full + "/" + leaf;
  }
  if (full == volume.root) {
    relative->clear();
    return true;
  }
  // The closing slash stops a root "/srv/vol" from claiming "/srv/vol2/x"; "/srv/vol/a/b" gives
  // "a/b".
  std::string prefix = volume.root == "/" ? "/" : volume.root + "/";
  if (!full.starts_with(prefix)) return false;
  *relative = full.substr(prefix.size());
  return true;
}

status_t set_boot_volume_root(const char* directory) {
  if (directory == nullptr || *directory == '\0') return B_BAD_VALUE;
  status_t status = make_directories(directory, 0700);
  if (status != B_OK) return status;
  char resolved[PATH_MAX];
  if (realpath(directory, resolved) == nullptr) return status_from_errno(errno);
  struct stat st;
  if (stat(resolved, &st) != 0) return status_from_errno(errno);
  if (!S_ISDIR(st.st_mode)) return B_NOT_A_DIRECTORY;
  const int fd = open(resolved, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return status_from_errno(errno);
  BMutexLocker lock(volume_mutex);
  // Relaxed is enough here, as the pointer is stored only under this mutex. Generations run 1, 2,
  // 3 and so on.
  const BootVolume* previous = boot_volume.load(std::memory_order_relaxed);
  all_volumes.push_back(BootVolume{resolved, st.st_dev, previous ? previous->generation + 1 : 1, fd});
  // Stored last, with release: a thread that loads the pointer with acquire sees every field of
  // the new record filled in.
  boot_volume.store(&all_volumes.back(), std::memory_order_release);
  return B_OK;
}

const char* boot_volume_root() {
  const BootVolume* volume = current_boot_volume();
  return volume ? volume->root.c_str() : nullptr;
}

status_t boot_relative_path(const char* path, std::string* relative) {
  if (path == nullptr || !is_boot_path(path)) return B_BAD_VALUE;
  // Cuts the five characters of "/boot", leaving "" or a text that begins with "/".
  return volume_components(std::string_view(path).substr(5), relative) ? B_OK : B_BAD_VALUE;
}

status_t resolve_path(const char* path, std::string* real) {
  if (path == nullptr || *path == '\0' || real == nullptr) return B_BAD_VALUE;
  if (!is_boot_path(path)) {
    *real = path;
    return B_OK;
  }
  std::string relative;
  if (boot_relative_path(path, &relative) != B_OK) return B_BAD_VALUE;
  const BootVolume* volume = current_boot_volume();
  if (volume == nullptr) return B_NO_INIT;
  *real = join(volume->root, relative);
  return B_OK;
}

status_t create_directory(const char* path, mode_t mode) {
  std::string real;
  status_t status = resolve_path(path, &real);
  if (status != B_OK) return status;
  return make_directories(real, mode);
}
