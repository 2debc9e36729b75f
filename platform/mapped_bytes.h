// BMappedBytes: ours, beside the kit's messages: the bytes of a sealed memory file (memfd) that a caller passed
// as a descriptor, mapped read-only, so that a data set too large for one bus message is read where it lies,
// with no copy through the bus daemon. A message made from the call carries them (BMessage::Attached), and so
// do its copies; they never go on the bus.
//
// The file must be sealed against writing, shrinking and growing (F_SEAL_WRITE, F_SEAL_SHRINK, F_SEAL_GROW):
// then no process can change or cut short the bytes while they are read. The mapping is unmapped with the
// last reference. Immutable once made: any thread may read it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class BMappedBytes {
 public:
  // The bytes of `fd` (the caller keeps fd): null with *why when it is not a memfd sealed as above, or cannot
  // be mapped. A file of no bytes is mapped as no bytes (Data() null).
  static std::shared_ptr<const BMappedBytes> Map_Sealed(int fd, std::string* why);

  BMappedBytes(const BMappedBytes&) = delete;
  BMappedBytes& operator=(const BMappedBytes&) = delete;
  ~BMappedBytes();

  const void* Data() const { return data_; }
  size_t Size() const { return size_; }

 private:
  BMappedBytes(void* data, size_t size) : data_(data), size_(size) {}

  void* const data_;
  const size_t size_;
};
