/*
 * Hashes patterns one at a time through a shared template, so the two ways of storing them,
 * objects or flat arrays, give the same digest for the same values. Each Data_Digest checks its
 * arguments, then passes Digest_Of a small function that points at pattern p's inputs and targets.
 */
#include "server/work/data_digest.h"

#include <nettle/sha2.h>

#include <bit>
#include <cstdint>
#include <vector>

namespace {

// The values as little-endian binary64 bytes, whatever the byte order of this machine.
void Append_Values(const double* values, int32 count, std::vector<unsigned char>* bytes) {
  for (int32 i = 0; i < count; ++i) {
    const uint64_t bits = std::bit_cast<uint64_t>(values[i]);
    // Shifting takes the low byte first: 1.0, whose bits are 0x3FF0000000000000, gives six zero
    // bytes, then F0 and 3F.
    for (int b = 0; b < 8; ++b) bytes->push_back(static_cast<unsigned char>(bits >> (8 * b)));
  }
}

// The digest of `count` patterns, pattern p's values being those that values(p, &inputs, &targets) points at.
template <typename Values>
status_t Digest_Of(int32 count, int32 inputs, int32 outputs, const Values& values, std::string* digest) {
  sha256_ctx context;
  sha256_init(&context);
  std::vector<unsigned char> bytes;
  for (int32 p = 0; p < count; ++p) {
    // One pattern at a time, so that the buffer stays the size of one pattern.
    const double* in = nullptr;
    const double* out = nullptr;
    values(p, &in, &out);
    bytes.clear();
    Append_Values(in, inputs, &bytes);
    Append_Values(out, outputs, &bytes);
    sha256_update(&context, bytes.size(), bytes.data());
  }
  uint8_t sum[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof sum, sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "sha256:";
  for (uint8_t byte : sum) {
    // High half first: the byte 0xA7 becomes "a7".
    text += kHex[byte >> 4];
    text += kHex[byte & 0xf];
  }
  *digest = std::move(text);
  return B_OK;
}

}  // namespace

status_t Data_Digest(Configuration* const* patterns, int32 count, int32 inputs, int32 outputs, std::string* digest) {
  if (count < 0 || inputs < 0 || outputs < 0 || (count > 0 && patterns == nullptr)) return B_BAD_VALUE;
  // All patterns are checked before hashing starts, since Digest_Of has no failure path. A pattern
  // may hold more values than asked; the extra ones stay out of the digest.
  for (int32 p = 0; p < count; ++p) {
    if (patterns[p] == nullptr || patterns[p]->In_Size() < inputs || patterns[p]->Out_Size() < outputs) {
      return B_BAD_VALUE;
    }
  }
  return Digest_Of(count, inputs, outputs,
                   [patterns](int32 p, const double** in, const double** out) {
                     *in = patterns[p]->In_Values();
                     *out = patterns[p]->Out_Values();
                   },
                   digest);
}

status_t Data_Digest(const double* input_values, const double* target_values, int32 count, int32 inputs,
                     int32 outputs, std::string* digest) {
  if (count < 0 || inputs < 0 || outputs < 0) return B_BAD_VALUE;
  // A null array is accepted when its width is 0, as no value of it is read.
  if (count > 0 && ((inputs > 0 && input_values == nullptr) || (outputs > 0 && target_values == nullptr))) {
    return B_BAD_VALUE;
  }
  // With 3 inputs, row 2 starts at input value 6; size_t keeps the product from overflowing 32
  // bits.
  return Digest_Of(count, inputs, outputs,
                   [=](int32 p, const double** in, const double** out) {
                     *in = input_values + size_t(p) * size_t(inputs);
                     *out = target_values + size_t(p) * size_t(outputs);
                   },
                   digest);
}
