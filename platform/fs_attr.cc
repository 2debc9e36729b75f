#include "platform/fs_attr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/boot_volume.h"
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

// The one row the catalogue has of the file open on `fd` (whose identity, without its generation unless a
// row needs it, is *identity), with its attribute `name` (none for ""), when the row's path still names the
// file: found by the inode, with one look at the name from the volume's root (none for a file the thread's
// snapshot checked already), where the path route below takes ten calls of the system. False when there is
// no such row, or more than one (names of one file made by hard links), or the row's name now leads
// elsewhere; the path route then says which.
bool found_by_inode(int fd, Catalogue* catalogue, const BootVolume& volume, const std::string& name,
                    FileIdentity* identity, Catalogue::InodeRow* found) {
  std::vector<Catalogue::InodeRow> rows;
  if (volume.fd < 0 || catalogue->RowsOfInode(*identity, name, &rows) != B_OK) return false;
  const Catalogue::InodeRow* match = nullptr;
  for (const Catalogue::InodeRow& row : rows) {
    if (row.file.identity.has_generation && !identity->has_generation) read_generation(fd, identity);
    if (row.file.path.empty() || !same_file(row.file.identity, *identity)) continue;
    if (match != nullptr) return false;
    match = &row;
  }
  if (match == nullptr) return false;
  const CatalogueFile* checked = catalogue->Located();
  if (checked == nullptr || checked->id != match->file.id) {
    struct statx st;
    if (statx(volume.fd, match->file.path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &st) != 0 ||
        makedev(st.stx_dev_major, st.stx_dev_minor) != identity->device || st.stx_ino != identity->inode) {
      return false;
    }
    catalogue->Set_Located(match->file);
  }
  *found = *match;
  return true;
}

// Checks the attribute name, then finds the catalogue, volume-relative path and identity of the file open
// on `fd`. *row (may be null) gets the file's row with the attribute, when it was found by the inode
// (row->file.id is 0 otherwise).
status_t locate(int fd, const char* attribute, Catalogue** catalogue, std::string* relative,
                FileIdentity* identity, Catalogue::InodeRow* row = nullptr) {
  status_t status = check_name(attribute);
  if (status != B_OK) return status;
  if (fd < 0) return B_FILE_ERROR;
  status = identity_of_fd(fd, identity, /*with_generation=*/false);
  if (status != B_OK) return status;
  const BootVolume* volume = current_boot_volume();
  if (volume == nullptr) return B_NO_INIT;
  Catalogue::InodeRow found;
  if (Catalogue::ForThisThread(catalogue) == B_OK &&
      found_by_inode(fd, *catalogue, *volume, row != nullptr ? attribute : "", identity, &found)) {
    *relative = found.file.path;
    if (row != nullptr) *row = std::move(found);
    return B_OK;
  }
  if (!identity->has_generation) read_generation(fd, identity);
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  ssize_t size = readlink(link.c_str(), target, sizeof target);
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
  Catalogue::InodeRow row;
  status_t status = locate(fd, attribute, &catalogue, &relative, &identity, &row);
  if (status != B_OK) return status;
  if (row.file.id == 0) return catalogue->ReadAttr(relative, identity, attribute, type, data);
  if (!row.has_attribute) return B_ENTRY_NOT_FOUND;
  *type = row.type;
  *data = std::move(row.data);
  return B_OK;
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
