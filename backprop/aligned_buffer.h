// Aligned_Buffer: a zero-filled array of doubles whose first element lies on a 64-byte boundary (one cache
// line), for the flat arrays of the fast trainer. Vector loads of four doubles then never straddle a cache
// line; at the 16 bytes that malloc guarantees, the weight update runs at about half the speed.
//
// Ownership: the buffer owns its storage; it can be moved, not copied. Thread rules: none of its own (a
// buffer is used by the thread that owns it).
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

class Aligned_Buffer {
 public:
  static constexpr std::size_t kAlignment = 64;
  // Doubles per alignment unit: offsets that are multiples of this keep the alignment.
  static constexpr std::size_t kDoublesPerLine = kAlignment / sizeof(double);

  Aligned_Buffer() = default;
  explicit Aligned_Buffer(std::size_t count) : size_(count) {
    if (count == 0) return;
    data_ = static_cast<double*>(::operator new(count * sizeof(double), std::align_val_t{kAlignment}));
    std::memset(data_, 0, count * sizeof(double));
  }
  ~Aligned_Buffer() { Release(); }
  Aligned_Buffer(const Aligned_Buffer&) = delete;
  Aligned_Buffer& operator=(const Aligned_Buffer&) = delete;
  Aligned_Buffer(Aligned_Buffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Aligned_Buffer& operator=(Aligned_Buffer&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  double* Data() { return data_; }
  const double* Data() const { return data_; }
  std::size_t Size() const { return size_; }

  // `count` rounded up to a whole number of alignment units.
  static constexpr std::size_t Round_Up(std::size_t count) {
    return (count + kDoublesPerLine - 1) / kDoublesPerLine * kDoublesPerLine;
  }

 private:
  void Release() {
    if (data_ != nullptr) ::operator delete(data_, std::align_val_t{kAlignment});
    data_ = nullptr;
    size_ = 0;
  }

  double* data_ = nullptr;
  std::size_t size_ = 0;
};
