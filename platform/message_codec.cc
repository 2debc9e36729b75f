/*
 * Translates between BMessage and the plain WireMessage form. Both decode overloads share one
 * template, which runs check_wire_message over the whole input before it copies items into a local
 * BMessage, and replaces the caller's message only at the end. Encoding walks the fields by index
 * and does not run those checks.
 */
#include "platform/message_codec.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <type_traits>

#include "platform/message.h"

status_t check_wire_message(const WireMessage& wire, std::string* why) {
  std::set<std::string> seen;
  for (size_t i = 0; i < wire.fields.size(); ++i) {
    const WireField& field = wire.fields[i];
    auto refuse = [&](const std::string& reason) {
      // A nameless field is reported by its zero-based position, so the third one gives "field 2:
      // ...".
      if (why != nullptr) {
        *why = field.name.empty() ? "field " + std::to_string(i) + ": " + reason
                                  : "field \"" + field.name + "\": " + reason;
      }
      return B_BAD_VALUE;
    };
    if (field.name.empty()) return refuse("a field name must not be empty");
    if (!seen.insert(field.name).second) return refuse("the name appears more than once");
    // Decode adds a field only through its items, so an empty one would silently vanish.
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

namespace {

// The decoding of both overloads; a `wire` that is not const has each item emptied once it is copied.
template <typename Wire>
status_t Decode(Wire& wire, BMessage* message, std::string* why) {
  if (message == nullptr) return B_BAD_VALUE;
  status_t status = check_wire_message(wire, why);
  if (status != B_OK) return status;
  // Built aside, so that a failing AddData leaves *message untouched.
  BMessage decoded(wire.what);
  for (auto& field : wire.fields) {
    for (auto& item : field.items) {
      status = decoded.AddData(field.name.c_str(), field.type, item.data(), static_cast<ssize_t>(item.size()));
      if (status != B_OK) {  // cannot happen for a checked message; kept as a guard
        if (why != nullptr) *why = "field \"" + field.name + "\" cannot be stored";
        return status;
      }
      // The swap hands the item's buffer to a temporary that dies with this statement; clear()
      // could keep the capacity allocated.
      if constexpr (!std::is_const_v<Wire>) std::string().swap(item);
    }
  }
  *message = std::move(decoded);
  return B_OK;
}

}  // namespace

status_t decode_wire_message(const WireMessage& wire, BMessage* message, std::string* why) {
  return Decode(wire, message, why);
}

status_t decode_wire_message(WireMessage&& wire, BMessage* message, std::string* why) {
  // The named parameter is an lvalue, so Wire is deduced as non-const WireMessage, which turns on
  // the emptying of items.
  return Decode(wire, message, why);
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
      // Pointer and length are passed together so that zero bytes inside an item are kept.
      field.items.emplace_back(static_cast<const char*>(data), static_cast<size_t>(size));
    }
    wire.fields.push_back(std::move(field));
  }
  return wire;
}

