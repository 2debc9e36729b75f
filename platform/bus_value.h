// BBusValue: one value of the D-Bus type system with its type signature, as the typed bus kit
// (platform/bus_object.h) passes arguments, results, properties and signal arguments.
//
// A value is a basic value (b y n q i u x t d s o g h), a variant, a struct, an array or a dictionary entry,
// and knows its one complete type ("i", "as", "a{sv}", "(ud)"). An array of doubles ("ad") keeps its items
// packed, so that large input vectors cost eight bytes a number. A descriptor value ("h") owns a copy of its
// descriptor, shared by the copies of the value and closed with the last of them.
//
// Values are plain data: they may be made on one thread and read or moved to another (a worker's result to
// the loop that sends it); one value is not changed from two threads at once.
#pragma once

#include <span>
#include <string>
#include <memory>
#include <vector>

#include "platform/support_defs.h"

class BBusValue {
 public:
  BBusValue();  // no value: Signature() is "", and it travels nowhere
  static BBusValue Bool(bool value);
  static BBusValue Byte(uint8 value);
  static BBusValue Int16(int16 value);
  static BBusValue UInt16(uint16 value);
  static BBusValue Int32(int32 value);
  static BBusValue UInt32(uint32 value);
  static BBusValue Int64(int64 value);
  static BBusValue UInt64(uint64 value);
  static BBusValue Double(double value);
  // The text is checked where it is sent: a string that is not UTF-8, an object path or a type signature that
  // is not one fails there with B_BAD_VALUE.
  static BBusValue String(std::string text);
  static BBusValue ObjectPath(std::string path);
  static BBusValue TypeSignature(std::string signature);
  // A close-on-exec copy of fd (the caller keeps fd); no value when it cannot be copied.
  static BBusValue Descriptor(int fd);
  static BBusValue Variant(BBusValue inner);  // no value when inner has none
  static BBusValue Struct(std::vector<BBusValue> fields);  // no value when a field has none, or for none
  // An empty array of items of `element_signature` (one complete type, or "{kv}" for a dictionary); no
  // value for anything else. Fill it with AddItem or, for a dictionary, AddEntry and the Add... calls below.
  static BBusValue Array(const char* element_signature);
  static BBusValue Doubles(std::vector<double> values);  // "ad"
  // An empty a{sv}, the dictionary of named values of most methods.
  static BBusValue Dictionary();
  // A value of `signature` (one complete type) that is zero, empty or "" all through: an empty array, a
  // struct of zero fields, a variant holding an empty string. No value for a signature that is not one type.
  static BBusValue Zero(const char* signature);

  const std::string& Signature() const { return signature_; }
  bool IsValid() const { return !signature_.empty(); }
  char Type() const { return signature_.empty() ? '\0' : signature_[0]; }

  // The basic value: B_BAD_TYPE when the value is of another type (an int32 is not read as a double).
  status_t GetBool(bool* value) const;
  status_t GetByte(uint8* value) const;
  status_t GetInt16(int16* value) const;
  status_t GetUInt16(uint16* value) const;
  status_t GetInt32(int32* value) const;
  status_t GetUInt32(uint32* value) const;
  status_t GetInt64(int64* value) const;
  status_t GetUInt64(uint64* value) const;
  status_t GetDouble(double* value) const;
  status_t GetString(std::string* value) const;  // 's', 'o' and 'g'
  // The descriptor the value owns, for the caller to copy (it stays the value's); -1 for another type.
  int Descriptor() const;

  // Arrays, structs and variants: their items (an array's elements, a struct's fields, a variant's one
  // value, a dictionary entry's key and value). ItemAt gives no value past the end.
  int32 CountItems() const;
  BBusValue ItemAt(int32 index) const;
  // The items of an "ad", packed, valid while this value lives unchanged; empty for any other type.
  std::span<const double> DoubleItems() const;
  // Appends to an array: B_BAD_TYPE when item is not of the element type, B_NOT_ALLOWED for a non-array.
  status_t AddItem(BBusValue item);
  // Appends a dictionary entry to an a{..}: B_BAD_TYPE when key or value is not of the entry's types.
  status_t AddEntry(BBusValue key, BBusValue value);

  // Ours: an a{sv} as a message of named fields. Add... append an entry (the value wrapped in a variant;
  // B_NOT_ALLOWED when this is not an a{sv}, B_BAD_VALUE for a value with none). Find... give the value of the
  // first entry of that key: B_NAME_NOT_FOUND when there is none, B_BAD_TYPE when it holds another type,
  // B_NOT_ALLOWED when this is not an a{sv}.
  status_t AddValue(const char* key, BBusValue value);
  status_t AddString(const char* key, std::string value);
  status_t AddInt32(const char* key, int32 value);
  status_t AddUInt32(const char* key, uint32 value);
  status_t AddDouble(const char* key, double value);
  status_t AddBool(const char* key, bool value);
  status_t FindValue(const char* key, BBusValue* value) const;  // the variant's content
  status_t FindString(const char* key, std::string* value) const;
  status_t FindInt32(const char* key, int32* value) const;
  status_t FindUInt32(const char* key, uint32* value) const;
  status_t FindDouble(const char* key, double* value) const;
  status_t FindBool(const char* key, bool* value) const;

  // Same type and the same value all through (doubles compared with ==, descriptors by number).
  bool operator==(const BBusValue& other) const;
  bool operator!=(const BBusValue& other) const { return !(*this == other); }

 private:
  friend struct BusValueAccess;
  std::string signature_;
  uint64 bits_ = 0;   // b y n q i u x t, as their value
  double number_ = 0;  // d
  std::string text_;  // s o g
  std::vector<BBusValue> items_;  // arrays (but "ad"), structs, variants, dictionary entries
  std::vector<double> doubles_;  // "ad"
  std::shared_ptr<const int> fd_;  // h
};

// Splits a signature into its complete types ("sa{sv}ad" -> "s", "a{sv}", "ad"). B_BAD_VALUE, with *why
// naming the fault when given, for a signature that the bus would refuse.
status_t split_bus_signature(const char* signature, std::vector<std::string>* types, std::string* why = nullptr);
// Checks that a value can travel on the bus: strings valid UTF-8 with no NUL inside, valid object paths and
// signatures, descriptors held. B_BAD_VALUE with *why naming the first fault.
status_t check_bus_value(const BBusValue& value, std::string* why = nullptr);
