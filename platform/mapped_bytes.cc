/*
 * Maps a descriptor's whole file read-only once its seals show that contents and length are fixed,
 * and unmaps it with the last reference. The seals are checked before the size is read, so that
 * size still holds when the file is mapped.
 */
#include "platform/mapped_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

std::shared_ptr<const BMappedBytes> BMappedBytes::Map_Sealed(int fd, std::string* why) {
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0) {
    *why = std::string("it is not a memfd that can be sealed (") + std::strerror(errno) + ")";
    return nullptr;
  }
  constexpr int kNeeded = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;
  // Seals can be added but not removed, so those found here stay for the file's life.
  if ((seals & kNeeded) != kNeeded) {
    std::string missing;
    for (const auto& [seal, name] : {std::pair{F_SEAL_WRITE, "F_SEAL_WRITE"}, std::pair{F_SEAL_SHRINK, "F_SEAL_SHRINK"},
                                     std::pair{F_SEAL_GROW, "F_SEAL_GROW"}}) {
      if ((seals & seal) == 0) missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
    *why = "it is not sealed with " + missing;
    return nullptr;
  }
  struct stat status = {};
  if (fstat(fd, &status) != 0) {
    *why = std::string("its size cannot be read (") + std::strerror(errno) + ")";
    return nullptr;
  }
  const size_t size = size_t(status.st_size);
  // mmap refuses a length of 0; the null pointer stored instead tells the destructor to skip
  // munmap.
  if (size == 0) return std::shared_ptr<const BMappedBytes>(new BMappedBytes(nullptr, 0));
  void* data = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    *why = std::string("it cannot be mapped (") + std::strerror(errno) + ")";
    return nullptr;
  }
  // make_shared could not reach the private constructor.
  return std::shared_ptr<const BMappedBytes>(new BMappedBytes(data, size));
}

BMappedBytes::~BMappedBytes() {
  if (data_ != nullptr) munmap(data_, size_);
}
