/*
 * An entry is a volume-relative path plus a status, and SetTo is where both get their values. The
 * getters return that status until a path has been accepted, and turn the stored path back into
 * its "/boot" form. Only Exists looks at the file system, afresh on each call.
 */
#include "platform/entry.h"

#include <sys/stat.h>

#include <cstring>
#include <string_view>

#include "platform/volume.h"

BEntry::BEntry() = default;

BEntry::BEntry(const char* path) { SetTo(path); }

status_t BEntry::SetTo(const char* path) {
  // Clearing first means a refused path leaves an empty entry with the error as its status, never
  // the previous path.
  Unset();
  std::string relative;
  status_t status = boot_relative_path(path, &relative);
  if (status != B_OK) return status_ = status;
  relative_ = std::move(relative);
  return status_ = B_OK;
}

void BEntry::Unset() {
  relative_.clear();
  status_ = B_NO_INIT;
}

status_t BEntry::InitCheck() const { return status_; }

status_t BEntry::GetName(char* buffer) const {
  if (status_ != B_OK) return status_;
  if (buffer == nullptr) return B_BAD_VALUE;
  // For "a/b.txt" the slash is at 1 and the leaf is "b.txt"; an empty path is the volume itself,
  // named "boot".
  size_t slash = relative_.find_last_of('/');
  std::string_view leaf = relative_.empty() ? std::string_view("boot")
                          : slash == std::string::npos ? std::string_view(relative_)
                                                       : std::string_view(relative_).substr(slash + 1);
  // A leaf as long as the buffer is refused too, since the NUL needs the last byte.
  if (leaf.size() >= size_t(B_FILE_NAME_LENGTH)) return B_NAME_TOO_LONG;
  std::memcpy(buffer, leaf.data(), leaf.size());
  buffer[leaf.size()] = '\0';
  return B_OK;
}

status_t BEntry::GetPath(std::string* path) const {
  if (status_ != B_OK) return status_;
  if (path == nullptr) return B_BAD_VALUE;
  *path = relative_.empty() ? "/boot" : "/boot/" + relative_;
  return B_OK;
}

bool BEntry::Exists() const {
  if (status_ != B_OK) return false;
  std::string path, real;
  if (GetPath(&path) != B_OK || resolve_path(path.c_str(), &real) != B_OK) return false;
  struct stat st;
  // A link whose target is gone still counts as existing; any lstat failure, not just a missing
  // file, gives false.
  return lstat(real.c_str(), &st) == 0;
}
