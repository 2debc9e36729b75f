#include "platform/message_codec.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "platform/message.h"

namespace {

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
      if (size == 0 || bytes[size - 1] != '\0') return refuse("must end with its NUL");
      if (std::memchr(bytes, '\0', size - 1) != nullptr) return refuse("must not hold a NUL before its end");
      return B_OK;
    default:
      return B_OK;
  }
}

status_t check_wire_message(const WireMessage& wire, std::string* why) {
  std::set<std::string> seen;
  for (size_t i = 0; i < wire.fields.size(); ++i) {
    const WireField& field = wire.fields[i];
    auto refuse = [&](const std::string& reason) {
      if (why != nullptr) {
        *why = field.name.empty() ? "field " + std::to_string(i) + ": " + reason
                                  : "field \"" + field.name + "\": " + reason;
      }
      return B_BAD_VALUE;
    };
    if (field.name.empty()) return refuse("a field name must not be empty");
    if (!seen.insert(field.name).second) return refuse("the name appears more than once");
    if (field.items.empty()) return refuse("a field must have at least one item");
    for (size_t k = 0; k < field.items.size(); ++k) {
      std::string item_why;
      if (check_wire_item(field.type, field.items[k].data(), field.items[k].size(), &item_why) != B_OK) {
        return refuse("item " + std::to_string(k) + ": " + item_why);
      }
    }
  }
  return B_OK;
}

status_t decode_wire_message(const WireMessage& wire, BMessage* message, std::string* why) {
  if (message == nullptr) return B_BAD_VALUE;
  status_t status = check_wire_message(wire, why);
  if (status != B_OK) return status;
  BMessage decoded(wire.what);
  for (const WireField& field : wire.fields) {
    for (const std::string& item : field.items) {
      status = decoded.AddData(field.name.c_str(), field.type, item.data(), static_cast<ssize_t>(item.size()));
      if (status != B_OK) {  // cannot happen for a checked message; kept as a guard
        if (why != nullptr) *why = "field \"" + field.name + "\" cannot be stored";
        return status;
      }
    }
  }
  *message = std::move(decoded);
  return B_OK;
}

WireMessage encode_wire_message(const BMessage& message) {
  WireMessage wire;
  wire.what = message.what;
  const char* name = nullptr;
  type_code type = 0;
  int32 count = 0;
  for (int32 i = 0; message.GetInfo(B_ANY_TYPE, i, &name, &type, &count) == B_OK; ++i) {
    WireField field;
    field.name = name;
    field.type = type;
    for (int32 k = 0; k < count; ++k) {
      const void* data = nullptr;
      ssize_t size = 0;
      message.FindData(name, type, k, &data, &size);
      field.items.emplace_back(static_cast<const char*>(data), static_cast<size_t>(size));
    }
    wire.fields.push_back(std::move(field));
  }
  return wire;
}

size_t wire_array_size(const BMessage& message) {
  // Offsets are those of the body: the what-code at 0, the array length at 4, the first element at 8.
  constexpr size_t kStart = 8;
  size_t offset = kStart;
  const char* name = nullptr;
  type_code type = 0;
  int32 count = 0;
  for (int32 i = 0; message.GetInfo(B_ANY_TYPE, i, &name, &type, &count) == B_OK; ++i) {
    offset = Align(offset, 8);                 // struct
    offset += 4 + std::strlen(name) + 1;       // s: length, bytes, NUL
    offset = Align(offset, 4) + 4;             // u: type code
    offset = Align(offset, 4) + 4;             // aay: length (its elements align to 4)
    for (int32 k = 0; k < count; ++k) {
      const void* data = nullptr;
      ssize_t size = 0;
      message.FindData(name, type, k, &data, &size);
      offset = Align(offset, 4) + 4 + static_cast<size_t>(size);  // ay: length, bytes
    }
  }
  return offset - kStart;
}
