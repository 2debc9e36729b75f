// Fuzz entry: a Deliver call's body, unmarshalled as the bus would hand it over, then checked and decoded by
// the platform's codec (platform/message_codec.h).
#include <cstring>
#include <string>

#include "platform/message.h"
#include "platform/message_codec.h"
#include "tests/fuzz/decode_check.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_entries.h"

namespace fuzz {
namespace {

// Reads the D-Bus marshalling of "ua(suaay)" (little-endian, offsets from the start of the body). Padding
// must be zero and every length must stay inside its container, as the bus daemon requires; anything else
// makes the body unreadable, which the bus would refuse before the codec sees it.
class Body_Reader {
 public:
  Body_Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Align(size_t alignment) {
    while (offset_ % alignment != 0) {
      if (offset_ >= size_ || data_[offset_] != 0) return false;
      ++offset_;
    }
    return true;
  }
  bool Uint32(uint32* value) {
    if (!Align(4) || size_ - offset_ < 4) return false;
    std::memcpy(value, data_ + offset_, 4);
    offset_ += 4;
    return true;
  }
  // A string "s": length, bytes, NUL; no NUL inside.
  bool String(std::string* text) {
    uint32 length = 0;
    if (!Uint32(&length) || size_ - offset_ < size_t(length) + 1) return false;
    text->assign(reinterpret_cast<const char*>(data_ + offset_), length);
    if (text->find('\0') != std::string::npos || data_[offset_ + length] != 0) return false;
    offset_ += size_t(length) + 1;
    return true;
  }
  bool Bytes(std::string* bytes) {
    uint32 length = 0;
    if (!Uint32(&length) || size_ - offset_ < length) return false;
    bytes->assign(reinterpret_cast<const char*>(data_ + offset_), length);
    offset_ += length;
    return true;
  }
  size_t Offset() const { return offset_; }
  size_t Size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

bool Read_Items(Body_Reader& in, WireField* field) {
  uint32 length = 0;
  if (!in.Uint32(&length)) return false;  // elements of "aay" align to 4: no padding after the length
  const size_t end = in.Offset() + length;
  if (end > in.Size()) return false;
  while (in.Offset() < end) {
    std::string item;
    if (!in.Bytes(&item)) return false;
    field->items.push_back(std::move(item));
  }
  return in.Offset() == end;
}

bool Unmarshal(const uint8_t* data, size_t size, WireMessage* wire, uint32* array_length) {
  Body_Reader in(data, size);
  if (!in.Uint32(&wire->what) || !in.Uint32(array_length) || !in.Align(8)) return false;
  const size_t end = in.Offset() + *array_length;
  if (end > size) return false;
  while (in.Offset() < end) {
    WireField field;
    if (!in.Align(8) || !in.String(&field.name) || !in.Uint32(&field.type) || !Read_Items(in, &field)) return false;
    wire->fields.push_back(std::move(field));
  }
  return in.Offset() == end && end == size;
}

}  // namespace

int Wire_Message(const uint8_t* data, size_t size) {
  WireMessage wire;
  uint32 array_length = 0;
  if (!Unmarshal(data, size, &wire, &array_length)) return 0;

  BMessage message(0x12345678);
  if (!Decodes_As_Checked(wire, &message)) return 0;

  FUZZ_CHECK(message.what == wire.what, "what-code");
  FUZZ_CHECK(message.CountNames(B_ANY_TYPE) == int32(wire.fields.size()), "field count");
  for (const WireField& field : wire.fields) {
    type_code type = 0;
    int32 count = 0;
    FUZZ_CHECK(message.GetInfo(field.name.c_str(), &type, &count) == B_OK, field.name.c_str());
    FUZZ_CHECK(type == field.type && count == int32(field.items.size()), field.name.c_str());
    for (int32 k = 0; k < count; ++k) {
      const void* item = nullptr;
      ssize_t bytes = -1;
      FUZZ_CHECK(message.FindData(field.name.c_str(), field.type, k, &item, &bytes) == B_OK, field.name.c_str());
      FUZZ_CHECK(bytes == ssize_t(field.items[size_t(k)].size()), "item size");
      FUZZ_CHECK(bytes == 0 || std::memcmp(item, field.items[size_t(k)].data(), size_t(bytes)) == 0, "item bytes");
    }
    const void* past = nullptr;
    ssize_t bytes = 0;
    FUZZ_CHECK(message.FindData(field.name.c_str(), field.type, count, &past, &bytes) == B_BAD_INDEX,
               "an index past the items");
  }
  FUZZ_CHECK(encode_wire_message(message) == wire, "re-encoding gives the wire form back");
  FUZZ_CHECK(message.WireSize() == array_length, "measured array size");
  FUZZ_CHECK(message.WireSize() == array_length, "WireSize");

  BMessage copy(message);
  FUZZ_CHECK(encode_wire_message(copy) == wire, "a copy keeps every field");
  return 0;
}

}  // namespace fuzz
