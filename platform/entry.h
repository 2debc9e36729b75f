// BEntry: a named file of the boot volume, as a query hands it out.
//
// An entry is a plain value (copyable); it records the path and does not hold the file open.
#pragma once

#include <string>

#include "platform/support_defs.h"

class BEntry {
 public:
  BEntry();  // InitCheck() is B_NO_INIT
  // Ours: the entry for a "/boot/..." path (B_BAD_VALUE for any other path or one with "..").
  explicit BEntry(const char* path);
  status_t SetTo(const char* path);
  void Unset();

  status_t InitCheck() const;
  // Copies the leaf name and its NUL into `buffer`, which must hold B_FILE_NAME_LENGTH bytes.
  // B_NAME_TOO_LONG when the leaf passes 255 bytes (the buffer is then left unchanged).
  status_t GetName(char* buffer) const;
  // The "/boot/..." form of the path.
  status_t GetPath(std::string* path) const;
  // Whether something exists at the path now (links not followed).
  bool Exists() const;

 private:
  std::string relative_;  // volume-relative path, no leading "/"
  status_t status_ = B_NO_INIT;
};
