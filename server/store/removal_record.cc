/*
 * Puts a small marker file beside a network file, and reads, tests for or deletes it. Its whole
 * text is one of two constants that the writer and the reader share, so a change to either
 * constant makes records already on disk unreadable. Each function resolves the leaf to a host
 * path through Real_Path first.
 */
#include "server/store/removal_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/volume.h"
#include "server/store/settings_directory.h"

namespace {

const char* const kExpiredText = "cogniflux-removal 1\nexpired\n";
const char* const kRemovedText = "cogniflux-removal 1\nremoved\n";

status_t Real_Path(const std::string& leaf, std::string* real) {
  return resolve_path(Store_Path(Removal_Leaf(leaf)).c_str(), real);
}

}  // namespace

status_t Write_Removal_Record(const std::string& leaf, RemovalKind kind) {
  std::string real;
  status_t result = Real_Path(leaf, &real);
  if (result != B_OK) return result;
  // O_EXCL makes the creation itself the test for an earlier record: a second write for the same
  // leaf gets B_FILE_EXISTS and leaves the first kind in place.
  const int fd = open(real.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0664);
  if (fd < 0) return errno == EEXIST ? B_FILE_EXISTS : status_from_errno(errno);
  result = Write_All(fd, kind == RemovalKind::kExpired ? kExpiredText : kRemovedText);
  if (close(fd) != 0 && result == B_OK) result = status_from_errno(errno);
  // Part of a record would read back as Corruption, so a failed write takes away the file this
  // call has just created.
  if (result != B_OK) unlink(real.c_str());
  return result;
}

Status Read_Removal_Record(const std::string& leaf, RemovalKind* kind) {
  std::string real;
  const status_t result = Real_Path(leaf, &real);
  if (result != B_OK) return Status::IO_Error(strerror_status(result));
  const int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) return Status::Not_Found(strerror_status(B_ENTRY_NOT_FOUND));
  if (fd < 0) return Status::IO_Error(strerror_status(status_from_errno(errno)));
  // The valid texts are 28 bytes each. A longer file fills up to 64 bytes, matches neither and is
  // reported as Corruption.
  char buffer[64];
  ssize_t got;
  do {
    got = read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  // close may change errno, so the read's error is kept first.
  const int read_error = errno;
  close(fd);
  if (got < 0) return Status::IO_Error(strerror_status(status_from_errno(read_error)));
  const std::string text(buffer, size_t(got));
  if (text == kExpiredText) {
    *kind = RemovalKind::kExpired;
  } else if (text == kRemovedText) {
    *kind = RemovalKind::kRemoved;
  } else {
    return Status::Corruption("it is not a removal record");
  }
  return Status::OK();
}

bool Has_Removal_Record(const std::string& leaf) {
  std::string real;
  struct stat st;
  // lstat does not follow a link, so even a dangling one counts as a record.
  return Real_Path(leaf, &real) == B_OK && lstat(real.c_str(), &st) == 0;
}

status_t Remove_Removal_Record(const std::string& leaf) {
  std::string real;
  const status_t result = Real_Path(leaf, &real);
  if (result != B_OK) return result;
  if (unlink(real.c_str()) != 0 && errno != ENOENT) return status_from_errno(errno);
  return B_OK;
}
