// The message format on the bus, as far as it needs no message object: the size limit, the rules an item of
// each type code must meet, and the byte count of a field array. Shared by BMessage (which checks items as
// they are added and measures itself) and by the codec (platform/message_codec.h, which checks and converts
// whole messages).
//
// On the bus a message is the body "ua(suaay)": the what-code, then the fields in order, each (name, type
// code, items), each item a byte string in host byte order. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "platform/support_defs.h"

// The bus refuses an array longer than 64 MiB and drops the sender that tries (the length of the field
// array is what a large message makes long).
inline constexpr size_t kMaxWireArraySize = size_t{1} << 26;

// B_OK if one item of `type` may be these bytes: 'LONG' 4 bytes, 'LLNG' 8 bytes, 'DBLE' a multiple of 8 bytes
// (0 too: an empty vector), 'CSTR' ends with a NUL and has no other NUL; any other type code takes any bytes,
// the empty byte string included. Otherwise B_BAD_VALUE and *why (if given) says what is wrong.
status_t check_wire_item(type_code type, const void* data, size_t size, std::string* why = nullptr);

// Counts the bytes of a field array in the D-Bus marshalling ("a(suaay)" array length, padding included) as
// its fields and items are added in order.
class WireArraySize {
 public:
  // A field named `name` (its items follow with AddItem).
  void AddField(const char* name);
  // An item of `size` bytes of the last field added.
  void AddItem(size_t size);
  size_t Bytes() const { return offset_ - kStart; }

 private:
  // Offsets are those of the body: the what-code at 0, the array length at 4, the first element at 8.
  static constexpr size_t kStart = 8;
  size_t offset_ = kStart;
};

// A type code as text: 'LONG' for printable codes, 0x... otherwise.
std::string type_code_text(type_code type);
