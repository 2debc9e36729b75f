/*
 * Writes a text to a uniquely named file and unlinks it in the destructor. Write sets path_ as
 * soon as the file exists, so a file left incomplete by a failed write is removed too.
 */
#include "client/temporary_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace client {

TemporaryFile::~TemporaryFile() {
  if (!path_.empty()) unlink(path_.c_str());
}

bool TemporaryFile::Write(const std::string& text, std::string* error) {
  const char* directory = std::getenv("TMPDIR");
  std::string path = std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") +
                     "/cogniflux-network-XXXXXX";
  // mkstemp replaces the X's inside `path` itself.
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    *error = "cannot make a temporary file in " + path.substr(0, path.rfind('/')) + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  // write may take only part of the text, so the loop goes on from `at`. A return of 0 sets no
  // errno, hence EIO.
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) {
      *error = "cannot write the temporary file " + path_ + ": " + std::strerror(n < 0 ? errno : EIO);
      close(fd);
      return false;
    }
    at += std::size_t(n);
  }
  // Some file systems report a failed write only at close.
  if (close(fd) != 0) {
    *error = "cannot write the temporary file " + path_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace client
