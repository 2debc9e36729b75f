/*
 * Each call here resolves the caller's path first and then makes the system call, turning errno
 * into a status. A removal or rename that touches the boot volume goes through the calling
 * thread's Catalogue, which receives the disk operation as a callback and so can fit it in with
 * the change of its rows; files elsewhere are changed directly. BVolume does no I/O and only
 * compares a device number with that of the current boot volume.
 */
#include "platform/volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/boot_volume.h"
#include "platform/catalogue.h"
#include "platform/errors.h"

namespace {

// The volume-relative paths of the file at `real`, when the boot volume holds it.
bool relative_on_boot_volume(const std::string& real, std::string* relative) {
  const BootVolume* volume = current_boot_volume();
  return volume != nullptr && volume_relative_path(*volume, real, relative);
}

status_t remove_path(const std::string& real) { return ::remove(real.c_str()) == 0 ? B_OK : status_from_errno(errno); }

status_t rename_path(const std::string& from, const std::string& to, bool replace) {
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0 ? B_OK : status_from_errno(errno);
  // The kernel tests for the target and renames in one step, so a file that another process
  // creates at `to` in between is not overwritten.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return B_OK;
  if (errno != EINVAL && errno != ENOSYS) return status_from_errno(errno);
  // A file system without RENAME_NOREPLACE: a hard link refuses an existing target just as atomically.
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return status_from_errno(errno);
  // A directory cannot be hard-linked, so the fallback has no atomic way to move one.
  if (S_ISDIR(st.st_mode)) return B_NOT_SUPPORTED;
  if (link(from.c_str(), to.c_str()) != 0) return status_from_errno(errno);
  if (unlink(from.c_str()) != 0) {
    // Saved before the second unlink, which may change errno. That unlink takes the new name away
    // again, so a failed rename does not leave the file under two names.
    status_t status = status_from_errno(errno);
    unlink(to.c_str());
    return status;
  }
  return B_OK;
}

}  // namespace


dev_t dev_for_path(const char* path) {
  std::string real;
  status_t status = resolve_path(path, &real);
  if (status == B_OK) {
    struct stat st;
    if (stat(real.c_str(), &st) == 0) return st.st_dev;
    status = status_from_errno(errno);
  }
  // Going through int64 extends the sign, so a caller that casts the result back to status_t gets
  // the same negative status.
  return static_cast<dev_t>(static_cast<int64>(status));
}

int fs_open(const char* path, int openMode, mode_t perms) {
  std::string real;
  status_t status = resolve_path(path, &real);
  if (status != B_OK) return status;
  int fd = ::open(real.c_str(), openMode | O_CLOEXEC, perms);
  return fd >= 0 ? fd : status_from_errno(errno);
}

status_t fs_close(int fd) {
  if (::close(fd) == 0) return B_OK;
  return errno == EBADF ? B_FILE_ERROR : status_from_errno(errno);
}

status_t fs_sync(int fd) {
  if (::fsync(fd) == 0) return B_OK;
  return errno == EBADF ? B_FILE_ERROR : status_from_errno(errno);
}

status_t fs_remove(const char* path) {
  std::string real;
  status_t status = resolve_path(path, &real);
  if (status != B_OK) return status;
  FileIdentity identity;
  // The identity has to be read while the file still exists.
  status = identity_of_path(real, &identity);
  if (status != B_OK) return status;
  std::string relative;
  // An empty relative path is the root of the volume itself; like a path elsewhere it is handled
  // without the catalogue.
  if (!relative_on_boot_volume(real, &relative) || relative.empty()) return remove_path(real);
  Catalogue* catalogue;
  status = Catalogue::ForThisThread(&catalogue);
  // Without a catalogue the file still goes: the rows it leaves are stale and never returned.
  if (status != B_OK) return remove_path(real);
  // The lambda holds its own copy of `real`, because inside a transaction it runs at the commit,
  // after this function has returned.
  return catalogue->RemoveFile(relative, identity, real, [real] { return remove_path(real); });
}

status_t fs_rename(const char* from, const char* to, bool replace) {
  std::string real_from, real_to;
  status_t status = resolve_path(from, &real_from);
  if (status == B_OK) status = resolve_path(to, &real_to);
  if (status != B_OK) return status;
  std::string relative_from, relative_to;
  bool from_on_volume = relative_on_boot_volume(real_from, &relative_from) && !relative_from.empty();
  bool to_on_volume = relative_on_boot_volume(real_to, &relative_to) && !relative_to.empty();
  // This captures locals by reference, so it must run before fs_rename returns, unlike the
  // callback in fs_remove.
  auto action = [&] { return rename_path(real_from, real_to, replace); };
  // With neither end on the volume there are no attributes to move, so such a rename is allowed
  // even inside a transaction.
  if (!from_on_volume && !to_on_volume) return action();
  Catalogue* catalogue;
  status = Catalogue::ForThisThread(&catalogue);
  if (status != B_OK) return status;  // renaming now would lose the attributes
  if (catalogue->InTransaction()) return B_NOT_ALLOWED;
  struct stat st;
  if (lstat(real_from.c_str(), &st) != 0) return status_from_errno(errno);
  // An empty string marks an end outside the volume. The second callback renames the file back,
  // without replacing anything that has meanwhile appeared at the old name.
  return catalogue->MoveFile(from_on_volume ? relative_from : std::string(), to_on_volume ? relative_to : std::string(),
                             action, [&] { rename_path(real_to, real_from, false); });
}

BVolume::BVolume() = default;

BVolume::BVolume(dev_t device) { SetTo(device); }

status_t BVolume::InitCheck() const { return status_; }

dev_t BVolume::Device() const { return device_; }

status_t BVolume::SetTo(dev_t device) {
  const BootVolume* volume = current_boot_volume();
  if (volume != nullptr && device == volume->device) {
    device_ = device;
    status_ = B_OK;
  } else {
    // A failed SetTo also forgets an earlier device, so Device() gives 0 whenever the status is
    // B_BAD_VALUE.
    device_ = 0;
    status_ = B_BAD_VALUE;
  }
  return status_;
}
