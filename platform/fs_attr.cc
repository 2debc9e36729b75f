/*
 * Reads, writes, describes and removes attributes by turning an open descriptor into a catalogue
 * look-up. Each call goes through locate, which checks the name, takes the file's identity,
 * recovers its path from /proc/self/fd and picks the calling thread's catalogue; a catalogue call
 * then does the work. Reading and describing both fetch the entire value through read_whole, so
 * even a short read or a size query costs a full fetch.
 */
#include "platform/fs_attr.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "platform/catalogue.h"
#include "platform/errors.h"

namespace {

status_t check_name(const char* attribute) {
  if (attribute == nullptr || *attribute == '\0') return B_BAD_VALUE;
  // The bounded scan never looks past 256 bytes: a 255-byte name passes, and one with no NUL in
  // its first 256 bytes is too long.
  if (strnlen(attribute, B_ATTR_NAME_LENGTH) >= size_t(B_ATTR_NAME_LENGTH)) return B_NAME_TOO_LONG;
  return B_OK;
}

// Checks the attribute name, then finds the catalogue, volume-relative path and identity of the file open
// on `fd`.
status_t locate(int fd, const char* attribute, Catalogue** catalogue, std::string* relative,
                FileIdentity* identity) {
  status_t status = check_name(attribute);
  if (status != B_OK) return status;
  if (fd < 0) return B_FILE_ERROR;
  status = identity_of_fd(fd, identity);
  if (status != B_OK) return status;
  const BootVolume* volume = current_boot_volume();
  if (volume == nullptr) return B_NO_INIT;
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  ssize_t size = readlink(link.c_str(), target, sizeof target);
  // readlink adds no NUL and cuts a long target silently, so a result that fills the buffer is
  // refused as possibly truncated. Targets such as "pipe:[7]" have no leading slash and are no
  // path that could be looked up.
  if (size <= 0 || size_t(size) >= sizeof target || target[0] != '/') return B_NOT_SUPPORTED;
  std::string real(target, size_t(size));
  // The name must still lead to this very file (it may have been renamed or replaced a moment ago).
  FileIdentity named;
  if (identity_of_path(real, &named) != B_OK || !same_file(*identity, named)) return B_ENTRY_NOT_FOUND;
  if (!volume_relative_path(*volume, real, relative) || relative->empty()) return B_NOT_SUPPORTED;
  return Catalogue::ForThisThread(catalogue);
}

// The whole value and type of the attribute of the file open on `fd`.
status_t read_whole(int fd, const char* attribute, uint32* type, std::string* data) {
  Catalogue* catalogue;
  std::string relative;
  FileIdentity identity;
  status_t status = locate(fd, attribute, &catalogue, &relative, &identity);
  if (status != B_OK) return status;
  return catalogue->ReadAttr(relative, identity, attribute, type, data);
}

}  // namespace

ssize_t fs_write_attr(int fd, const char* attribute, uint32 type, off_t pos, const void* buffer, size_t length) {
  if (pos != 0) return pos < 0 ? B_BAD_VALUE : B_NOT_SUPPORTED;
  if (buffer == nullptr && length > 0) return B_BAD_VALUE;
  if (length > size_t(INT_MAX)) return B_BAD_VALUE;
  Catalogue* catalogue;
  std::string relative;
  FileIdentity identity;
  status_t status = locate(fd, attribute, &catalogue, &relative, &identity);
  if (status != B_OK) return status;
  status = catalogue->WriteAttr(relative, identity, attribute, type, buffer, length);
  return status == B_OK ? ssize_t(length) : status;
}

ssize_t fs_read_attr(int fd, const char* attribute, uint32 type, off_t pos, void* buffer, size_t length) {
  if (pos < 0 || (buffer == nullptr && length > 0)) return B_BAD_VALUE;
  uint32 found_type;
  std::string data;
  status_t status = read_whole(fd, attribute, &found_type, &data);
  if (status != B_OK) return status;
  if (type != B_ANY_TYPE && type != found_type) return B_BAD_TYPE;
  // This test must come before the subtraction below, which would wrap for a position past the
  // end. With a 10-byte value, pos 8 and length 16 give 2 bytes, and pos 10 gives 0.
  if (uint64(pos) >= data.size()) return 0;
  size_t count = std::min(length, data.size() - size_t(pos));
  if (count > size_t(SSIZE_MAX)) count = size_t(SSIZE_MAX);
  // A zero-length read may come with a null buffer, which memcpy must not be given.
  if (count > 0) std::memcpy(buffer, data.data() + pos, count);
  return ssize_t(count);
}

status_t fs_stat_attr(int fd, const char* attribute, attr_info* info) {
  if (info == nullptr) return B_BAD_VALUE;
  uint32 type;
  std::string data;
  status_t status = read_whole(fd, attribute, &type, &data);
  if (status != B_OK) return status;
  info->type = type;
  info->size = off_t(data.size());
  return B_OK;
}

status_t fs_remove_attr(int fd, const char* attribute) {
  Catalogue* catalogue;
  std::string relative;
  FileIdentity identity;
  status_t status = locate(fd, attribute, &catalogue, &relative, &identity);
  if (status != B_OK) return status;
  return catalogue->RemoveAttr(relative, identity, attribute);
}
