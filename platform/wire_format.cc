/*
 * Checks single items against the rule of their type code and counts the marshalled size of a
 * field array without building it. The counter keeps nothing but a running offset, and padding
 * depends on that offset, so fields and items must be added in the order in which they are
 * written.
 */
#include "platform/wire_format.h"

#include <cstdio>
#include <cstring>

namespace {

// Rounds up to a multiple of `alignment`: Align(13, 4) is 16, and Align(16, 4) stays 16.
size_t Align(size_t offset, size_t alignment) { return (offset + alignment - 1) / alignment * alignment; }

}  // namespace

std::string type_code_text(type_code type) {
  char text[7] = {'\'', char(type >> 24), char(type >> 16), char(type >> 8), char(type), '\'', '\0'};
  for (int i = 1; i <= 4; ++i) {
    if (text[i] < 0x20 || text[i] > 0x7e) {
      char hex[11];
      std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(type));
      return hex;
    }
  }
  return text;
}

status_t check_wire_item(type_code type, const void* data, size_t size, std::string* why) {
  auto refuse = [&](const char* rule) {
    if (why != nullptr) *why = type_code_text(type) + " item " + rule + ", got " + std::to_string(size) + " bytes";
    return B_BAD_VALUE;
  };
  if (size > 0 && data == nullptr) return refuse("has no data");
  const char* bytes = static_cast<const char*>(data);
  switch (type) {
    case B_INT32_TYPE:
      return size == 4 ? B_OK : refuse("must be 4 bytes");
    case B_INT64_TYPE:
      return size == 8 ? B_OK : refuse("must be 8 bytes");
    case B_DOUBLE_TYPE:
      return size % 8 == 0 ? B_OK : refuse("must be a multiple of 8 bytes");
    case B_STRING_TYPE:
      // The empty item is refused first, since size - 1 would wrap around for it.
      if (size == 0 || bytes[size - 1] != '\0') return refuse("must end with its NUL");
      if (std::memchr(bytes, '\0', size - 1) != nullptr) return refuse("must not hold a NUL before its end");
      return B_OK;
    default:
      return B_OK;
  }
}

// A first field "ab" moves the offset from 8 to 15, then 20, then 24, so Bytes() is 16; an item of
// 4 bytes after it makes that 24.
void WireArraySize::AddField(const char* name) {
  offset_ = Align(offset_, 8);               // struct
  offset_ += 4 + std::strlen(name) + 1;      // s: length, bytes, NUL
  offset_ = Align(offset_, 4) + 4;           // u: type code
  offset_ = Align(offset_, 4) + 4;           // aay: length (its elements align to 4)
}

void WireArraySize::AddItem(size_t size) { offset_ = Align(offset_, 4) + 4 + size; }  // ay: length, bytes
