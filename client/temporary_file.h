// TemporaryFile: a private file holding a given text, removed when the object goes, for the object library's
// loader, which reads networks from files only (a stored generation's text comes from the server). One thread.
#pragma once

#include <string>

namespace client {

class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Writes `text` to a new file of mode 0600 in $TMPDIR (or /tmp). False with *error when it cannot.
  bool Write(const std::string& text, std::string* error);
  const std::string& Path() const { return path_; }

 private:
  std::string path_;  // empty until written
};

}  // namespace client
