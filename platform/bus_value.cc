/*
 * Holds one D-Bus value together with its exact type signature and carries it to and from sd-bus
 * messages. The signature decides which storage counts: a 64-bit word for integers and booleans, a
 * double, text, a shared descriptor, a packed list for ad, or child values for the other
 * containers. Factories answer a bad shape with a value that has no signature, and the adders with
 * an error status, so children stay in line with the signature. check_bus_value tests what a
 * signature cannot show, such as the rules for text, and append_bus_value and read_bus_value walk
 * a value recursively to write or rebuild it.
 */
#include "platform/bus_value.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/bus_value_codec.h"
#include "platform/errors.h"

namespace {

// These are also the types a dictionary key may have; 'v' is absent because a variant is a
// complete type but cannot be a key.
constexpr const char* kBasicTypes = "bynqiuxtdsogh";
constexpr size_t kMaxSignatureLength = 255;
constexpr int kMaxNesting = 32;  // arrays, and structs, each

// strchr also finds the terminating NUL, so without the first test '\0' would count as a basic
// type.
bool IsBasic(char type) { return type != '\0' && std::strchr(kBasicTypes, type) != nullptr; }

// The end of the one complete type that starts at `pos`, or npos with *why set.
size_t ParseType(const std::string& s, size_t pos, int arrays, int structs, std::string* why) {
  // `arrays` and `structs` count the levels already open around `pos`. They are passed by value,
  // so sibling fields start from the same depth.
  if (pos >= s.size()) {
    *why = "a type is missing at the end";
    return std::string::npos;
  }
  const char c = s[pos];
  // A variant ends after one character, since the type of its content travels with the value and
  // not in the signature.
  if (IsBasic(c) || c == 'v') return pos + 1;
  if (c == 'a') {
    if (arrays + 1 > kMaxNesting) {
      *why = "arrays nest deeper than 32";
      return std::string::npos;
    }
    // A dictionary entry is accepted only directly behind an 'a'; a '{' anywhere else reaches the
    // last error of this function.
    if (pos + 1 < s.size() && s[pos + 1] == '{') {
      if (pos + 2 >= s.size()) {
        *why = "a type is missing at the end";
        return std::string::npos;
      }
      if (!IsBasic(s[pos + 2])) {
        *why = "a dictionary's key must be of a basic type";
        return std::string::npos;
      }
      // The key is one character, so the value starts at pos + 3. In a{sv} parsed from 0 that is
      // the 'v'; its parse ends at 4, where '}' stands, and 5 is returned.
      size_t end = ParseType(s, pos + 3, arrays + 1, structs + 1, why);
      if (end == std::string::npos) return end;
      if (end >= s.size() || s[end] != '}') {
        *why = "a dictionary entry holds a key and one value";
        return std::string::npos;
      }
      return end + 1;
    }
    return ParseType(s, pos + 1, arrays + 1, structs, why);
  }
  if (c == '(') {
    if (structs + 1 > kMaxNesting) {
      *why = "structs nest deeper than 32";
      return std::string::npos;
    }
    size_t at = pos + 1;
    if (at < s.size() && s[at] == ')') {
      *why = "a struct holds at least one field";
      return std::string::npos;
    }
    while (at < s.size() && s[at] != ')') {
      // Each pass takes one whole field, so the loop's test never meets a bracket of a nested
      // struct: in (i(ss)u) the passes end at 2, 6 and 7, and 8 is returned.
      at = ParseType(s, at, arrays, structs + 1, why);
      if (at == std::string::npos) return at;
    }
    if (at >= s.size()) {
      *why = "a struct is not closed";
      return std::string::npos;
    }
    return at + 1;
  }
  *why = std::string("'") + c + "' is not a type";
  return std::string::npos;
}

// True when `signature` is exactly one complete type.
bool IsOneType(const std::string& signature) {
  std::vector<std::string> types;
  // An empty signature splits without error into no types, so it is the count that refuses it,
  // just as it refuses the two types of "ii".
  return split_bus_signature(signature.c_str(), &types) == B_OK && types.size() == 1;
}

bool IsDictionaryOfStrings(const BBusValue& value) { return value.Signature() == "a{sv}"; }

}  // namespace

// The private parts, for the factories, the codec and the comparisons of this file.
struct BusValueAccess {
  static BBusValue Basic(char type, uint64 bits) {
    BBusValue v;
    v.signature_.assign(1, type);
    v.bits_ = bits;
    return v;
  }
  static BBusValue Text(char type, std::string text) {
    BBusValue v;
    v.signature_.assign(1, type);
    v.text_ = std::move(text);
    return v;
  }
  static BBusValue& SetSignature(BBusValue& v, std::string signature) {
    v.signature_ = std::move(signature);
    return v;
  }
  // Gives access to the children with no type check. Code that adds through it must itself keep
  // them in line with the signature.
  static std::vector<BBusValue>& Items(BBusValue& v) { return v.items_; }
  static const std::vector<BBusValue>& Items(const BBusValue& v) { return v.items_; }
  static std::vector<double>& Doubles(BBusValue& v) { return v.doubles_; }
  static uint64 Bits(const BBusValue& v) { return v.bits_; }
  static double Number(const BBusValue& v) { return v.number_; }
  static const std::string& TextOf(const BBusValue& v) { return v.text_; }
  // The first entry of `key` in an a{sv}, or null.
  static const BBusValue* Entry(const BBusValue& dict, const char* key) {
    for (const BBusValue& entry : dict.items_) {
      // An entry holds a key and a variant, and the variant's only item is the value wanted, hence
      // the two steps. This shape holds for a{sv} alone, so callers test the signature first. The
      // pointer leads into `dict` and lasts no longer than its items do.
      if (entry.items_.size() == 2 && entry.items_[0].text_ == key) return &entry.items_[1].items_[0];
    }
    return nullptr;
  }
};

// Parses one complete type after another, each starting where the last ended: "ia{sv}s" gives i,
// a{sv} and s. A null or empty signature is B_OK with no types. On a fault the types already found
// are dropped, so the list is complete or empty, and `why` may be null.
status_t split_bus_signature(const char* signature, std::vector<std::string>* types, std::string* why) {
  std::string s = signature != nullptr ? signature : "";
  std::string fault;
  types->clear();
  if (s.size() > kMaxSignatureLength) {
    fault = "longer than 255 characters";
  } else {
    size_t at = 0;
    while (at < s.size()) {
      size_t end = ParseType(s, at, 0, 0, &fault);
      if (end == std::string::npos) break;
      types->push_back(s.substr(at, end - at));
      at = end;
    }
  }
  if (fault.empty()) return B_OK;
  types->clear();
  if (why != nullptr) *why = "signature \"" + s + "\": " + fault;
  return B_BAD_VALUE;
}

// Gives the value without a type, which factories return for bad input and append_bus_value
// refuses.
BBusValue::BBusValue() = default;

BBusValue BBusValue::Bool(bool value) { return BusValueAccess::Basic('b', value ? 1 : 0); }
BBusValue BBusValue::Byte(uint8 value) { return BusValueAccess::Basic('y', value); }
// Signed numbers are sign-extended to 64 bits, and GetBasic cuts them back to their width: -2 is
// kept as 0xFFFFFFFFFFFFFFFE and read as -2 again.
BBusValue BBusValue::Int16(int16 value) { return BusValueAccess::Basic('n', static_cast<uint64>(value)); }
BBusValue BBusValue::UInt16(uint16 value) { return BusValueAccess::Basic('q', value); }
BBusValue BBusValue::Int32(int32 value) { return BusValueAccess::Basic('i', static_cast<uint64>(value)); }
BBusValue BBusValue::UInt32(uint32 value) { return BusValueAccess::Basic('u', value); }
BBusValue BBusValue::Int64(int64 value) { return BusValueAccess::Basic('x', static_cast<uint64>(value)); }
BBusValue BBusValue::UInt64(uint64 value) { return BusValueAccess::Basic('t', value); }

BBusValue BBusValue::Double(double value) {
  BBusValue v;
  v.signature_ = "d";
  v.number_ = value;
  return v;
}

// The three text factories store what they are given; the rules for UTF-8, paths and signatures
// are applied later, by check_bus_value.
BBusValue BBusValue::String(std::string text) { return BusValueAccess::Text('s', std::move(text)); }
BBusValue BBusValue::ObjectPath(std::string path) { return BusValueAccess::Text('o', std::move(path)); }
BBusValue BBusValue::TypeSignature(std::string signature) { return BusValueAccess::Text('g', std::move(signature)); }

// Holds a duplicate of `fd`, so the caller still owns and closes its own. A negative `fd` or a
// failed duplication gives a value without a type.
BBusValue BBusValue::Descriptor(int fd) {
  BBusValue v;
  // The lowest number allowed is 3, so the duplicate cannot land on a standard stream that happens
  // to be closed.
  int copy = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
  if (copy < 0) return v;
  v.signature_ = "h";
  // Copies of the value share this one duplicate, and the last of them to go closes it.
  v.fd_ = std::shared_ptr<const int>(new int(copy), [](const int* owned) {
    close(*owned);
    delete owned;
  });
  return v;
}

BBusValue BBusValue::Variant(BBusValue inner) {
  BBusValue v;
  if (!inner.IsValid()) return v;
  v.signature_ = "v";
  v.items_.push_back(std::move(inner));
  return v;
}

// Builds the signature from the fields, so an int32 and a string give (is). No fields, or one
// without a type, gives a value without a type.
BBusValue BBusValue::Struct(std::vector<BBusValue> fields) {
  BBusValue v;
  if (fields.empty()) return v;
  std::string signature = "(";
  for (const BBusValue& field : fields) {
    if (!field.IsValid()) return v;
    signature += field.signature_;
  }
  signature += ")";
  // The same test refuses fields that are fine one by one but together pass 255 characters.
  if (!IsOneType(signature)) return v;  // nested too deep
  v.signature_ = std::move(signature);
  v.items_ = std::move(fields);
  return v;
}

// Fixes the element type at once, so even an empty array has its full signature. The type is
// parsed with the 'a' in front because {sv} is only valid there; "ii" is refused, as "aii" would
// be two types.
BBusValue BBusValue::Array(const char* element_signature) {
  BBusValue v;
  std::string signature = std::string("a") + (element_signature != nullptr ? element_signature : "");
  if (signature.size() < 2 || !IsOneType(signature)) return v;
  v.signature_ = std::move(signature);
  return v;
}

// The numbers of an ad live in doubles_ while items_ stays empty, so code that walks items must
// treat this signature apart, as CountItems, ItemAt, AddItem and operator== do.
BBusValue BBusValue::Doubles(std::vector<double> values) {
  BBusValue v;
  v.signature_ = "ad";
  v.doubles_ = std::move(values);
  return v;
}

BBusValue BBusValue::Dictionary() { return Array("{sv}"); }

// Builds a neutral value of the given type, with arrays left empty. A descriptor has no neutral
// value, so (ih) fails as a whole, while ah succeeds as an empty array.
BBusValue BBusValue::Zero(const char* signature) {
  std::string s = signature != nullptr ? signature : "";
  if (!IsOneType(s)) return BBusValue();
  switch (s[0]) {
    case 'd': return Double(0);
    case 's': return String("");
    // An empty string is not an object path, so the root path stands in for it.
    case 'o': return ObjectPath("/");
    case 'g': return TypeSignature("");
    case 'h': return BBusValue();  // no descriptor to hold
    case 'v': return Variant(String(""));
    case 'a': return Array(s.c_str() + 1);
    case '(': {
      std::vector<std::string> fields;
      // Drops the outer parentheses and splits the rest: (ia{sv}) gives the fields i and a{sv}.
      split_bus_signature(s.substr(1, s.size() - 2).c_str(), &fields);
      std::vector<BBusValue> zeros;
      for (const std::string& field : fields) {
        zeros.push_back(Zero(field.c_str()));
        if (!zeros.back().IsValid()) return BBusValue();
      }
      return Struct(std::move(zeros));
    }
    default: return BusValueAccess::Basic(s[0], 0);
  }
}

namespace {

// Asks for the exact type and never converts: reading an int32 from a uint32 is B_BAD_TYPE and
// leaves *value as it was.
template <typename T>
status_t GetBasic(const BBusValue& v, char type, T* value) {
  if (v.Type() != type || v.Signature().size() != 1) return B_BAD_TYPE;
  *value = static_cast<T>(BusValueAccess::Bits(v));
  return B_OK;
}

}  // namespace

status_t BBusValue::GetBool(bool* value) const { return GetBasic(*this, 'b', value); }
status_t BBusValue::GetByte(uint8* value) const { return GetBasic(*this, 'y', value); }
status_t BBusValue::GetInt16(int16* value) const { return GetBasic(*this, 'n', value); }
status_t BBusValue::GetUInt16(uint16* value) const { return GetBasic(*this, 'q', value); }
status_t BBusValue::GetInt32(int32* value) const { return GetBasic(*this, 'i', value); }
status_t BBusValue::GetUInt32(uint32* value) const { return GetBasic(*this, 'u', value); }
status_t BBusValue::GetInt64(int64* value) const { return GetBasic(*this, 'x', value); }
status_t BBusValue::GetUInt64(uint64* value) const { return GetBasic(*this, 't', value); }

status_t BBusValue::GetDouble(double* value) const {
  if (signature_ != "d") return B_BAD_TYPE;
  *value = number_;
  return B_OK;
}

status_t BBusValue::GetString(std::string* value) const {
  if (signature_ != "s" && signature_ != "o" && signature_ != "g") return B_BAD_TYPE;
  *value = text_;
  return B_OK;
}

// The number still belongs to the value, so whoever needs it after the last copy is gone must
// duplicate it.
int BBusValue::Descriptor() const { return signature_ == "h" && fd_ ? *fd_ : -1; }

int32 BBusValue::CountItems() const {
  if (signature_ == "ad") return static_cast<int32>(doubles_.size());
  return static_cast<int32>(items_.size());
}

// Returns a copy, made on the spot from the packed number for an ad. An index out of range gives a
// value without a type.
BBusValue BBusValue::ItemAt(int32 index) const {
  if (index < 0 || index >= CountItems()) return BBusValue();
  if (signature_ == "ad") return Double(doubles_[static_cast<size_t>(index)]);
  return items_[static_cast<size_t>(index)];
}

// The span points into this value's own storage, so it must not be used after an AddItem or once
// the value is gone. An empty ad and a value of another type look the same here.
std::span<const double> BBusValue::DoubleItems() const {
  if (signature_ != "ad") return {};
  return std::span<const double>(doubles_.data(), doubles_.size());
}

status_t BBusValue::AddItem(BBusValue item) {
  if (Type() != 'a') return B_NOT_ALLOWED;
  // An item without a type is refused here as well, because an array's element type is never
  // empty.
  if (item.signature_ != signature_.substr(1)) return B_BAD_TYPE;
  if (signature_ == "ad") {
    doubles_.push_back(item.number_);
  } else {
    items_.push_back(std::move(item));
  }
  return B_OK;
}

status_t BBusValue::AddEntry(BBusValue key, BBusValue value) {
  if (signature_.size() < 3 || signature_.compare(0, 2, "a{") != 0) return B_NOT_ALLOWED;
  // In a{sv}, 5 characters long, this takes 2 characters from position 2, giving "sv": the first
  // is the key's type and the rest the value's.
  const std::string entry_types = signature_.substr(2, signature_.size() - 3);
  if (key.signature_.size() != 1 || entry_types.compare(0, 1, key.signature_) != 0 ||
      entry_types.substr(1) != value.signature_) {
    return B_BAD_TYPE;
  }
  BBusValue entry;
  entry.signature_ = signature_.substr(1);
  entry.items_.push_back(std::move(key));
  entry.items_.push_back(std::move(value));
  // Equal keys are not looked for, so a second entry with the same key is kept, and lookups in an
  // a{sv} go on finding the first.
  items_.push_back(std::move(entry));
  return B_OK;
}

// Wraps the value in the variant that a{sv} calls for. A value that is already a variant is
// wrapped once more, and FindValue takes off just the outer one.
status_t BBusValue::AddValue(const char* key, BBusValue value) {
  if (!IsDictionaryOfStrings(*this)) return B_NOT_ALLOWED;
  if (key == nullptr || !value.IsValid()) return B_BAD_VALUE;
  return AddEntry(String(key), Variant(std::move(value)));
}

status_t BBusValue::AddString(const char* key, std::string value) { return AddValue(key, String(std::move(value))); }
status_t BBusValue::AddInt32(const char* key, int32 value) { return AddValue(key, Int32(value)); }
status_t BBusValue::AddUInt32(const char* key, uint32 value) { return AddValue(key, UInt32(value)); }
status_t BBusValue::AddDouble(const char* key, double value) { return AddValue(key, Double(value)); }
status_t BBusValue::AddBool(const char* key, bool value) { return AddValue(key, Bool(value)); }

status_t BBusValue::FindValue(const char* key, BBusValue* value) const {
  if (!IsDictionaryOfStrings(*this)) return B_NOT_ALLOWED;
  if (key == nullptr) return B_BAD_VALUE;
  const BBusValue* found = BusValueAccess::Entry(*this, key);
  if (found == nullptr) return B_NAME_NOT_FOUND;
  *value = *found;
  return B_OK;
}

namespace {

// Reads through a pointer to the stored entry, so the value is not copied as in FindValue. The
// getter passed in decides the type and reports B_BAD_TYPE for another.
template <typename T>
status_t FindTyped(const BBusValue& dict, const char* key, T* value, status_t (BBusValue::*get)(T*) const) {
  if (!IsDictionaryOfStrings(dict)) return B_NOT_ALLOWED;
  if (key == nullptr) return B_BAD_VALUE;
  const BBusValue* found = BusValueAccess::Entry(dict, key);
  if (found == nullptr) return B_NAME_NOT_FOUND;
  return (found->*get)(value);
}

}  // namespace

status_t BBusValue::FindString(const char* key, std::string* value) const {
  BBusValue found;
  status_t status = FindValue(key, &found);
  if (status != B_OK) return status;
  // GetString also accepts object paths and signatures, so the type is tested first to limit this
  // lookup to plain strings.
  return found.signature_ == "s" ? found.GetString(value) : B_BAD_TYPE;
}
status_t BBusValue::FindInt32(const char* key, int32* value) const {
  return FindTyped(*this, key, value, &BBusValue::GetInt32);
}
status_t BBusValue::FindUInt32(const char* key, uint32* value) const {
  return FindTyped(*this, key, value, &BBusValue::GetUInt32);
}
status_t BBusValue::FindDouble(const char* key, double* value) const {
  return FindTyped(*this, key, value, &BBusValue::GetDouble);
}
status_t BBusValue::FindBool(const char* key, bool* value) const {
  return FindTyped(*this, key, value, &BBusValue::GetBool);
}

// The signatures must agree first, so an int32 1 differs from a uint32 1, and empty arrays of
// different element types differ too. Items are compared in order, so dictionaries with the same
// entries in another order are unequal.
bool BBusValue::operator==(const BBusValue& other) const {
  if (signature_ != other.signature_) return false;
  if (signature_.empty()) return true;
  switch (signature_[0]) {
    case 'd': return number_ == other.number_;
    case 's':
    case 'o':
    case 'g': return text_ == other.text_;
    // Compares descriptor numbers: copies of one value are equal, but two values made from the
    // same `fd` hold separate duplicates and differ.
    case 'h': return Descriptor() == other.Descriptor();
    case 'a':
      if (signature_ == "ad") return doubles_ == other.doubles_;
      return items_ == other.items_;
    case '(':
    case '{':
    case 'v': return items_ == other.items_;
    default: return bits_ == other.bits_;
  }
}

namespace {

// UTF-8 as the bus library accepts it: no overlong forms, surrogates, code points past U+10FFFF or
// noncharacters, and no NUL.
bool IsBusText(const std::string& text, std::string* fault) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c == 0) {
      *fault = "holds a NUL at byte " + std::to_string(i);
      return false;
    }
    // The first byte tells the length; 0 marks a byte that cannot start a character, such as a
    // continuation byte.
    size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // The first byte's payload bits come first and each later byte adds six: E2 82 AC goes from
    // 0x2 over 0x82 to 0x20AC.
    uint32 code = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    // Testing the length before the loop refuses a character cut off by the end of the text
    // without reading past it.
    bool good = length != 0 && i + length <= n;
    for (size_t k = 1; good && k < length; ++k) {
      good = (p[i + k] & 0xC0) == 0x80;
      code = (code << 6) | (p[i + k] & 0x3F);
    }
    // The least code point that needs each length. C0 80 decodes to 0, which is below 0x80, so it
    // is an overlong form.
    static constexpr uint32 kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // Clearing the low 11 bits maps all surrogates, 0xD800 to 0xDFFF, to 0xD800. The last mask
    // catches the final two code points of every plane, such as 0x1FFFE.
    good = good && code >= kLeast[length] && code < 0x110000 && (code & 0xFFFFF800) != 0xD800 &&
           !(code >= 0xFDD0 && code <= 0xFDEF) && (code & 0xFFFE) != 0xFFFE;
    if (!good) {
      *fault = "is not valid UTF-8 at byte " + std::to_string(i);
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

// Descends into containers and stops at the first fault, which is the one *why tells of; `why` may
// be null.
status_t check_bus_value(const BBusValue& value, std::string* why) {
  std::string fault;
  const std::string& text = BusValueAccess::TextOf(value);
  switch (value.Type()) {
    case '\0': fault = "a value is missing"; break;
    case 's':
      if (!IsBusText(text, &fault)) fault = "the string \"" + text.substr(0, 40) + "\" " + fault;
      break;
    case 'o':
      // c_str() ends at the first NUL, so without the search a path with a NUL inside would be
      // judged by its front part alone.
      if (text.find('\0') != std::string::npos || sd_bus_object_path_is_valid(text.c_str()) <= 0) {
        fault = "\"" + text.substr(0, 40) + "\" is not an object path";
      }
      break;
    case 'g': {
      std::vector<std::string> types;
      if (text.find('\0') != std::string::npos || split_bus_signature(text.c_str(), &types, &fault) != B_OK) {
        // When the NUL test succeeds the split is not run, so no fault text has been set yet.
        if (fault.empty()) fault = "a signature holds a NUL";
      }
      break;
    }
    case 'h':
      if (value.Descriptor() < 0) fault = "a descriptor value holds no descriptor";
      break;
    default:
      // Numbers have no items and pass at once, as does an ad, whose content lies outside the
      // items.
      for (const BBusValue& item : BusValueAccess::Items(value)) {
        status_t status = check_bus_value(item, why);
        if (status != B_OK) return status;
      }
      return B_OK;
  }
  if (fault.empty()) return B_OK;
  if (why != nullptr) *why = fault;
  return B_BAD_VALUE;
}

namespace platform_internal {

namespace {

status_t FromBus(int r) { return r < 0 ? B_BAD_VALUE : B_OK; }

}  // namespace

// Writes the value at the message's current end. A failure can leave a container open, so the
// message must then be dropped, as BBusProxy::Call does.
status_t append_bus_value(sd_bus_message* m, const BBusValue& value) {
  const std::string& signature = value.Signature();
  if (signature.empty()) return B_BAD_VALUE;
  const char type = signature[0];
  switch (type) {
    case 'b': {
      // sd-bus reads a boolean through a pointer to int, so a one-byte bool must not be passed.
      int b = BusValueAccess::Bits(value) != 0;
      return FromBus(sd_bus_message_append_basic(m, 'b', &b));
    }
    case 'y': {
      uint8 y = static_cast<uint8>(BusValueAccess::Bits(value));
      return FromBus(sd_bus_message_append_basic(m, 'y', &y));
    }
    // Signed and unsigned types of one width have the same bits here, and `type` tells sd-bus
    // which is meant.
    case 'n':
    case 'q': {
      uint16 q = static_cast<uint16>(BusValueAccess::Bits(value));
      return FromBus(sd_bus_message_append_basic(m, type, &q));
    }
    case 'i':
    case 'u': {
      uint32 u = static_cast<uint32>(BusValueAccess::Bits(value));
      return FromBus(sd_bus_message_append_basic(m, type, &u));
    }
    case 'x':
    case 't': {
      uint64 t = BusValueAccess::Bits(value);
      return FromBus(sd_bus_message_append_basic(m, type, &t));
    }
    case 'd': {
      double d = BusValueAccess::Number(value);
      return FromBus(sd_bus_message_append_basic(m, 'd', &d));
    }
    case 's':
    case 'o':
    case 'g': {
      const std::string& text = BusValueAccess::TextOf(value);
      // Only the part before the NUL would be sent, so the text is refused rather than shortened.
      if (text.find('\0') != std::string::npos) return B_BAD_VALUE;
      return FromBus(sd_bus_message_append_basic(m, type, text.c_str()));
    }
    case 'h': {
      int fd = value.Descriptor();
      // sd-bus puts its own duplicate into the message, so the value's descriptor stays with the
      // value.
      return fd < 0 ? B_BAD_VALUE : FromBus(sd_bus_message_append_basic(m, 'h', &fd));
    }
    case 'a': {
      if (signature == "ad") {
        std::span<const double> items = value.DoubleItems();
        // The packed numbers go in as one block whose size is in bytes: three doubles are 24.
        return FromBus(sd_bus_message_append_array(m, 'd', items.data(), items.size_bytes()));
      }
      const std::string element = signature.substr(1);
      int r = sd_bus_message_open_container(m, 'a', element.c_str());
      for (const BBusValue& item : BusValueAccess::Items(value)) {
        if (r < 0) break;
        if (append_bus_value(m, item) != B_OK) return B_BAD_VALUE;
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      return FromBus(r);
    }
    case '{':
    case '(':
    case 'v': {
      const std::vector<BBusValue>& items = BusValueAccess::Items(value);
      // A variant is opened with the type of its one item, the others with their signature minus
      // the brackets, so (is) gives "is".
      std::string contents = type == 'v' ? items[0].Signature() : signature.substr(1, signature.size() - 2);
      // sd-bus names these containers 'e' and 'r', where a signature spells them with brackets.
      int r = sd_bus_message_open_container(m, type == '{' ? 'e' : type == '(' ? 'r' : 'v', contents.c_str());
      for (const BBusValue& item : items) {
        if (r < 0) break;
        if (append_bus_value(m, item) != B_OK) return B_BAD_VALUE;
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      return FromBus(r);
    }
    default: return B_BAD_VALUE;
  }
}

// Compares the joined types with `signature` before writing, so a mismatch leaves the message
// untouched: an int32 and a string fit "is" but not "si".
status_t append_bus_values(sd_bus_message* m, const char* signature, const std::vector<BBusValue>& values) {
  std::string spelled;
  for (const BBusValue& value : values) spelled += value.Signature();
  if (spelled != (signature != nullptr ? signature : "")) return B_BAD_TYPE;
  for (const BBusValue& value : values) {
    status_t status = append_bus_value(m, value);
    if (status != B_OK) return status;
  }
  return B_OK;
}

status_t read_bus_value(sd_bus_message* m, BBusValue* value) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  // 0 means the end of the message or container, a failure here because the caller expects a
  // value.
  if (r <= 0) return B_BAD_VALUE;
  switch (type) {
    case 'a': {
      if (std::strcmp(contents, "d") == 0) {
        const void* data = nullptr;
        size_t size = 0;
        if (sd_bus_message_read_array(m, 'd', &data, &size) < 0) return B_BAD_VALUE;
        const double* first = static_cast<const double*>(data);
        *value = BBusValue::Doubles(std::vector<double>(first, first + size / sizeof(double)));
        return B_OK;
      }
      std::string element = contents;
      // The array takes its type from the message before any item is read, so an empty one keeps
      // it.
      BBusValue array = BBusValue::Array(element[0] == 'e' ? ("{" + element.substr(1) + "}").c_str() : contents);
      if (sd_bus_message_enter_container(m, 'a', contents) < 0) return B_BAD_VALUE;
      while ((r = sd_bus_message_at_end(m, 0)) == 0) {
        BBusValue item;
        if (read_bus_value(m, &item) != B_OK) return B_BAD_VALUE;
        BusValueAccess::Items(array).push_back(std::move(item));
      }
      // The loop ends on 1 at the end of the array but also on a negative error, so `r` is tested
      // before leaving the container.
      if (r < 0 || sd_bus_message_exit_container(m) < 0) return B_BAD_VALUE;
      *value = std::move(array);
      return B_OK;
    }
    case 'e':
    case 'r':
    case 'v': {
      // A copy is needed, as the text belongs to the message and the recursion below peeks again.
      std::string inner = contents;
      if (sd_bus_message_enter_container(m, type, contents) < 0) return B_BAD_VALUE;
      BBusValue result;
      while ((r = sd_bus_message_at_end(m, 0)) == 0) {
        BBusValue item;
        if (read_bus_value(m, &item) != B_OK) return B_BAD_VALUE;
        BusValueAccess::Items(result).push_back(std::move(item));
      }
      if (r < 0 || sd_bus_message_exit_container(m) < 0) return B_BAD_VALUE;
      // Restores the signature's spelling: 'e' with "sv" becomes {sv}. A variant is just "v", as
      // its item carries the inner type.
      BusValueAccess::SetSignature(result, type == 'e' ? "{" + inner + "}" : type == 'r' ? "(" + inner + ")" : "v");
      *value = std::move(result);
      return B_OK;
    }
    case 's':
    case 'o':
    case 'g': {
      const char* text = nullptr;
      if (sd_bus_message_read_basic(m, type, &text) < 0) return B_BAD_VALUE;
      *value = BusValueAccess::Text(type, text);
      return B_OK;
    }
    case 'h': {
      int fd = -1;
      if (sd_bus_message_read_basic(m, 'h', &fd) < 0) return B_BAD_VALUE;
      *value = BBusValue::Descriptor(fd);  // the message keeps its own
      // No type means that the duplication failed, and errno still holds the reason.
      return value->IsValid() ? B_OK : status_from_errno(errno);
    }
    case 'd': {
      double d = 0;
      if (sd_bus_message_read_basic(m, 'd', &d) < 0) return B_BAD_VALUE;
      *value = BBusValue::Double(d);
      return B_OK;
    }
    case 'b': {
      int b = 0;
      if (sd_bus_message_read_basic(m, 'b', &b) < 0) return B_BAD_VALUE;
      *value = BBusValue::Bool(b != 0);
      return B_OK;
    }
    // The read goes through an untyped pointer, so each local must have exactly the width of its
    // type; the compiler cannot catch a mismatch.
    case 'y': {
      uint8 y = 0;
      if (sd_bus_message_read_basic(m, 'y', &y) < 0) return B_BAD_VALUE;
      *value = BBusValue::Byte(y);
      return B_OK;
    }
    case 'n': {
      int16 n = 0;
      if (sd_bus_message_read_basic(m, 'n', &n) < 0) return B_BAD_VALUE;
      *value = BBusValue::Int16(n);
      return B_OK;
    }
    case 'q': {
      uint16 q = 0;
      if (sd_bus_message_read_basic(m, 'q', &q) < 0) return B_BAD_VALUE;
      *value = BBusValue::UInt16(q);
      return B_OK;
    }
    case 'i': {
      int32 i = 0;
      if (sd_bus_message_read_basic(m, 'i', &i) < 0) return B_BAD_VALUE;
      *value = BBusValue::Int32(i);
      return B_OK;
    }
    case 'u': {
      uint32 u = 0;
      if (sd_bus_message_read_basic(m, 'u', &u) < 0) return B_BAD_VALUE;
      *value = BBusValue::UInt32(u);
      return B_OK;
    }
    case 'x': {
      int64 x = 0;
      if (sd_bus_message_read_basic(m, 'x', &x) < 0) return B_BAD_VALUE;
      *value = BBusValue::Int64(x);
      return B_OK;
    }
    case 't': {
      uint64 t = 0;
      if (sd_bus_message_read_basic(m, 't', &t) < 0) return B_BAD_VALUE;
      *value = BBusValue::UInt64(t);
      return B_OK;
    }
    default: return B_BAD_VALUE;
  }
}

// Reads up to the end of the message, so an empty body is B_OK with no values. After a failure the
// list holds the values before the bad one, and callers must go by the status.
status_t read_bus_values(sd_bus_message* m, std::vector<BBusValue>* values) {
  values->clear();
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0) return B_BAD_VALUE;
    if (r == 0) return B_OK;
    BBusValue value;
    status_t status = read_bus_value(m, &value);
    if (status != B_OK) return status;
    values->push_back(std::move(value));
  }
}

}  // namespace platform_internal
