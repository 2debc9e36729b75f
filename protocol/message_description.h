// Message descriptions: the fields of a message as a table of rows, and the one engine that writes, reads
// and checks messages from such a table.
//
// A description is a constant array of rows, one per field, in the order in which the fields are written.
// A row (FieldSpec) gives the field's name and type code, its shape (one value in item 0, one value per
// item, or one vector of doubles per item), whether it is required (with the protocol's own text for a
// missing one), what a field of another type means, and the checks of its value in the order in which they
// are made. A request's row (FieldRow) also binds the field to the member of the request struct it fills.
//
// Reading makes every check in one fixed order. First, row by row, the presence of each required field
// (giving its "missing" text) and the equal item counts the protocol asks for; then, row by row, each row's
// own checks in the order of its list, where a run of checks that look at single items (Each_At_Least,
// Links_At_Most, Width, Finite_Items) is made item by item: item 0 through all of them, then item 1, and so
// on. The first failing check gives the error text: the field's name, a space, and the check's text with
// the numbers involved filled in. Writing adds the fields in row order: a required field always, an
// optional one only when it was set.
//
// Pure; any thread. The descriptions are constants; the engine keeps no state.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/message.h"
#include "platform/support_defs.h"

namespace protocol {

// The value of an optional field that means something when the field is missing: it reads as that
// default until it is set. A value that was set is written, even when it equals the default; reading sets
// the values of the fields the message has.
template <typename T>
class Defaulted {
 public:
  constexpr explicit Defaulted(T absent) : value_(absent) {}
  constexpr Defaulted& operator=(T value) {
    value_ = value;
    given_ = true;
    return *this;
  }
  constexpr operator T() const { return value_; }
  constexpr bool given() const { return given_; }

 private:
  T value_;
  bool given_ = false;
};

enum class Shape : uint8 {
  kValue,    // one value, in item 0
  kList,     // one value per item
  kVectors,  // one vector of doubles per item ('DBLE'), of the row's width
};

enum class Presence : uint8 { kRequired, kOptional };

// What a field of another type than the row's means (a 'DBLE' item 0 that holds no double counts as one).
enum class Mistyped : uint8 {
  kRefused,  // it is refused by the row's Type() check: "<name> must be of type 'T'"
  kMissing,  // it counts as missing: the missing text of a required field, the default of an optional one
};

// Where the number of a check, or the width of a vector field, comes from.
struct Operand {
  enum class From : uint8 {
    kNone,
    kLiteral,      // `value`
    kFirstItemOf,  // the first item of the 'LONG' list `field` (of this message, read or written before)
    kLastItemOf,   // its last item
    kItemCountOf,  // the number of items of `field` in the message being read
    kParameter,    // the reader's or the writer's own number, given with the call
  };
  From from = From::kNone;
  int64 value = 0;
  const char* field = nullptr;
};
constexpr Operand Literal(int64 value) { return {Operand::From::kLiteral, value, nullptr}; }
constexpr Operand First_Item_Of(const char* field) { return {Operand::From::kFirstItemOf, 0, field}; }
constexpr Operand Last_Item_Of(const char* field) { return {Operand::From::kLastItemOf, 0, field}; }
constexpr Operand Item_Count_Of(const char* field) { return {Operand::From::kItemCountOf, 0, field}; }
constexpr Operand Parameter() { return {Operand::From::kParameter, 0, nullptr}; }

enum class CheckKind : uint8 {
  kType,          // the field has the row's type
  kFinite,        // a value: neither NaN nor infinite; vectors: the first `width` doubles of each item
  kAbove,         // a value: above the operand
  kAtLeast,       // a value: at least the operand
  kAtMost,        // a value: at most the operand
  kBytesAtMost,   // a string value: at most the operand's bytes
  kBetweenZeroAnd,  // a value: from 0 to the operand
  kItemsAtLeast,  // at least the operand's number of items
  kItemsAtMost,   // at most the operand's number of items
  kEachAtLeast,   // a list: each item at least the operand
  kLinksAtMost,   // a list of layer sizes: the links between neighbouring layers, counted item by item
  kSumAtMost,     // a list: all items together at most the operand
  kWidth,         // vectors: each item holds at least the row's width of doubles
  kKeyValue,      // a list of strings: each item "key=value", a non-empty key not given before, at most
                  // the operand's bytes
};

// One check. `text` follows the field's name in the error; in it {bound} is the check's number (the row's
// width for Width and Finite_Items), {count} the field's item count, {item} the index of the failing item,
// {index} that of the failing double in it, {held} the doubles it holds and {type} the row's type code.
struct Check {
  CheckKind kind = CheckKind::kType;
  Operand operand{};
  const char* text = nullptr;
};

// The checks with the texts the protocol has for them.
constexpr Check Type() { return {CheckKind::kType, {}, "must be of type '{type}'"}; }
constexpr Check Finite() { return {CheckKind::kFinite, {}, "must be a finite number"}; }
constexpr Check Finite_Items() { return {CheckKind::kFinite, {}, "item {item} double {index} is not a finite number"}; }
constexpr Check Above(int64 bound) { return {CheckKind::kAbove, Literal(bound), "must be above {bound}"}; }
constexpr Check At_Least(int64 bound) { return {CheckKind::kAtLeast, Literal(bound), "must be at least {bound}"}; }
constexpr Check At_Most(int64 bound) { return {CheckKind::kAtMost, Literal(bound), "must be at most {bound}"}; }
constexpr Check Bytes_At_Most(int64 bound) {
  return {CheckKind::kBytesAtMost, Literal(bound), "must be at most {bound} bytes long"};
}
constexpr Check Not_Negative() { return {CheckKind::kAtLeast, Literal(0), "must not be negative"}; }
constexpr Check Between_Zero_And(Operand bound, const char* text) { return {CheckKind::kBetweenZeroAnd, bound, text}; }
constexpr Check Items_At_Least(Operand bound, const char* text) { return {CheckKind::kItemsAtLeast, bound, text}; }
constexpr Check Items_At_Most(Operand bound, const char* text) { return {CheckKind::kItemsAtMost, bound, text}; }
constexpr Check Each_At_Least(int64 bound) {
  return {CheckKind::kEachAtLeast, Literal(bound), "item {item} must be at least {bound}"};
}
constexpr Check Links_At_Most(int64 bound, const char* text) { return {CheckKind::kLinksAtMost, Literal(bound), text}; }
constexpr Check Sum_At_Most(int64 bound, const char* text) { return {CheckKind::kSumAtMost, Literal(bound), text}; }
constexpr Check Width(const char* text) { return {CheckKind::kWidth, {}, text}; }
constexpr Check Key_Value(int64 max_bytes) {
  return {CheckKind::kKeyValue, Literal(max_bytes),
          "item {item} must be key=value of at most {bound} bytes, with a key that is not empty and not "
          "given before"};
}

// The checks of one row, in their order.
class Checks {
 public:
  static constexpr size_t kMax = 6;
  constexpr Checks() = default;
  constexpr Checks(std::initializer_list<Check> checks) {
    for (const Check& check : checks) {
      if (size_ == kMax) throw "a row has more checks than Checks::kMax";
      items_[size_++] = check;
    }
  }
  constexpr const Check* begin() const { return items_; }
  constexpr const Check* end() const { return items_ + size_; }
  constexpr size_t size() const { return size_; }
  constexpr Check& operator[](size_t i) { return items_[i]; }

 private:
  Check items_[kMax]{};
  size_t size_ = 0;
};

// One field of a message.
struct FieldSpec {
  const char* name = nullptr;
  type_code type = 0;
  Shape shape = Shape::kValue;
  Presence presence = Presence::kRequired;
  // A required field: the protocol's text when it is missing. Null: the receiver checks the field before it
  // reads the message (a request without it is not answered), and reading leaves its member when missing.
  const char* missing = nullptr;
  Mistyped mistyped = Mistyped::kRefused;
  Operand width{};  // kVectors: the doubles each item holds (at least, when read)
  // A required field: another field that must have as many items, and the protocol's text when it has not.
  const char* same_count_as = nullptr;
  const char* count_differs = nullptr;
  Checks checks{};
};

// Where a read value goes, or a written one comes from: a member of a request struct.
using Slot = std::variant<std::string*, std::optional<std::string>*, double*, std::vector<int32>*, std::vector<double>*,
                          std::optional<int32>*, Defaulted<int32>*, std::vector<std::string>*, bool*,
                          std::optional<double>*>;
using ConstSlot = std::variant<const std::string*, const std::optional<std::string>*, const double*,
                               const std::vector<int32>*, const std::vector<double>*, const std::optional<int32>*,
                               const Defaulted<int32>*, const std::vector<std::string>*, const bool*,
                               const std::optional<double>*>;
template <typename S>
using Member = std::variant<std::string S::*, std::optional<std::string> S::*, double S::*, std::vector<int32> S::*,
                            std::vector<double> S::*, std::optional<int32> S::*, Defaulted<int32> S::*,
                            std::vector<std::string> S::*, bool S::*, std::optional<double> S::*>;

// A field of a request and the member of the request struct S it fills. A std::string, a double or a
// vector for a required field; a std::optional or a Defaulted for an optional one; a vector of strings for
// an optional list of strings, a vector of doubles for optional vectors (either empty when the field is
// missing); a bool for an optional 'BOOL' (false when missing, true when the first byte of item 0 is not 0,
// and written, as one byte 1, only when true). A vector field's doubles are kept one item after the other,
// the first `width` of each item.
template <typename S>
struct FieldRow {
  FieldSpec field;
  Member<S> member;
  int32 S::*count = nullptr;  // kList, kVectors: the member that gets the item count when read
};

// True when each row's member fits its shape, type and presence, a row that refuses another type says
// where its Type() check comes, and a vector row has its Width() check; for a static_assert next to each
// description.
template <typename S>
constexpr bool Well_Formed(std::span<const FieldRow<S>> rows) {
  for (const FieldRow<S>& row : rows) {
    const FieldSpec& f = row.field;
    const size_t m = row.member.index();  // the order of Member's alternatives
    const bool optional = f.presence == Presence::kOptional;
    bool fits = false;
    switch (f.shape) {
      case Shape::kValue:
        fits = f.type == B_STRING_TYPE   ? m == (optional ? 1u : 0u)
               : f.type == B_DOUBLE_TYPE ? (m == 2 && !optional) || (m == 9 && optional)
               : f.type == B_INT32_TYPE  ? optional && (m == 5 || m == 6)
               : f.type == B_BOOL_TYPE   ? optional && m == 8
                                         : false;
        break;
      case Shape::kList:
        fits = (f.type == B_INT32_TYPE && m == 3 && !optional) || (f.type == B_STRING_TYPE && m == 7 && optional);
        break;
      case Shape::kVectors:
        fits = f.type == B_DOUBLE_TYPE && m == 4 && f.width.from != Operand::From::kNone;
        break;
    }
    if (!fits) return false;
    bool typed = f.mistyped == Mistyped::kMissing;
    bool width = f.shape != Shape::kVectors;
    for (const Check& check : f.checks) {
      typed = typed || check.kind == CheckKind::kType;
      width = width || check.kind == CheckKind::kWidth;
    }
    if (!typed || !width) return false;
  }
  return true;
}

// The engine, on rows bound to one struct's members.
struct Binding {
  const FieldSpec* field;
  Slot slot;
  int32* count;
};
struct ConstBinding {
  const FieldSpec* field;
  ConstSlot slot;
};

// Reads and checks the fields of `message` into the bound members, in the order above. `parameter` is the
// number of the rows whose checks or width take the reader's own (Parameter()); without it those rows are
// left out altogether, to be read by a later call that gives it. True when every check passes; false with
// the first failing check's text in *error (the members are then partly filled and not to be used).
bool Read_Fields(std::span<const Binding> rows, const BMessage& message, std::optional<int64> parameter,
                 std::string* error);

// Adds the fields of the bound members to `message`, in row order: required ones always, optional ones
// only when set. A vector field's doubles make items of the row's width (`parameter` for Parameter()).
// B_OK, B_BAD_VALUE when a vector field's doubles do not fill whole items, or the first failing status
// of the message.
status_t Write_Fields(std::span<const ConstBinding> rows, std::optional<int64> parameter, BMessage* message);

// Adds `values` to `message` as Write_Fields adds a vector field `name`: items of `width` doubles each, none for
// no values. B_OK, B_BAD_VALUE when the values do not fill whole items, or the first failing status of the message.
status_t Write_Vectors(const char* name, std::span<const double> values, int64 width, BMessage* message);

// Every error text that reading `fields` can give, in the order in which the checks are made; the numbers
// that come from the message or from the reader's parameter are shown as "#".
std::vector<std::string> Check_Texts(std::span<const FieldSpec> fields);

// A request's rows bound to the members of *request.
template <typename S>
std::vector<Binding> Bind(std::span<const FieldRow<S>> rows, S* request) {
  std::vector<Binding> bound;
  bound.reserve(rows.size());
  for (const FieldRow<S>& row : rows) {
    bound.push_back({&row.field, std::visit([request](auto member) -> Slot { return &(request->*member); }, row.member),
                     row.count != nullptr ? &(request->*row.count) : nullptr});
  }
  return bound;
}
template <typename S>
std::vector<ConstBinding> Bind(std::span<const FieldRow<S>> rows, const S& request) {
  std::vector<ConstBinding> bound;
  bound.reserve(rows.size());
  for (const FieldRow<S>& row : rows) {
    bound.push_back(
        {&row.field, std::visit([&request](auto member) -> ConstSlot { return &(request.*member); }, row.member)});
  }
  return bound;
}

// The fields of a request's rows, without their members.
template <typename S>
std::vector<FieldSpec> Fields_Of(std::span<const FieldRow<S>> rows) {
  std::vector<FieldSpec> fields;
  for (const FieldRow<S>& row : rows) fields.push_back(row.field);
  return fields;
}

}  // namespace protocol
