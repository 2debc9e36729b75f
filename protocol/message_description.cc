/*
 * Checks and reads a BMessage into bound struct members, and writes such members back, driven by a
 * table of rows. Reading goes through Reader, which first tests the presence and item counts of
 * the required rows, then makes a FieldReader per row that caches the values the checks look at
 * and finally moves or copies them into the member. Operands that name another list's first or
 * last item look at the member already stored, so that list's row must come earlier in the table.
 * Writing visits each bound member and lets its C++ type decide what is added. Check_Texts walks
 * the same table without a message to list the error texts.
 */
#include "protocol/message_description.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace protocol {
namespace {

// Decides which checks Row_Checks groups into one item-by-item run. A sum is not among them, since
// it needs the whole list, and kFinite belongs here just for vectors: on a single value it is a
// field check.
bool Per_Item(const FieldSpec& field, CheckKind kind) {
  return kind == CheckKind::kEachAtLeast || kind == CheckKind::kLinksAtMost || kind == CheckKind::kWidth ||
         kind == CheckKind::kKeyValue ||
         (kind == CheckKind::kFinite && field.shape == Shape::kVectors);
}

// One parameter operand, in the width or in a single check, makes the whole row depend on the
// parameter, so Reader leaves out such a row entirely rather than checking half of it.
bool Needs_Parameter(const FieldSpec& field) {
  if (field.width.from == Operand::From::kParameter) return true;
  for (const Check& check : field.checks) {
    if (check.operand.from == Operand::From::kParameter) return true;
  }
  return false;
}

// Takes the four characters out of the code, highest byte first: 0x44424C45 becomes "DBLE".
std::string Type_Name(type_code type) {
  return {char(type >> 24), char(type >> 16), char(type >> 8), char(type)};
}

// The numbers of an error text, as they are shown.
struct TextValues {
  // A number that a caller has not set stays empty and leaves nothing in place of its {...}.
  std::string bound, count, item, index, held;
};

// `name`, a space and `text` with its {...} filled in.
std::string Error_Text(const FieldSpec& field, const Check& check, const TextValues& values) {
  std::string text = std::string(field.name) + " ";
  for (const char* p = check.text; *p != '\0'; ++p) {
    // A '{' with no '}' after it is plain text and is copied like any other character.
    const char* close = *p == '{' ? std::strchr(p, '}') : nullptr;
    if (close == nullptr) {
      text += *p;
      continue;
    }
    // The key is what stands between the braces. One that is not known below is copied through
    // with its braces, so a misspelt key shows up in the error text.
    const std::string key(p + 1, close);
    if (key == "bound") text += values.bound;
    else if (key == "count") text += values.count;
    else if (key == "item") text += values.item;
    else if (key == "index") text += values.index;
    else if (key == "held") text += values.held;
    else if (key == "type") text += Type_Name(field.type);
    else text.append(p, close + 1);
    // Leaves p on the '}', which the loop's own increment then steps over.
    p = close;
  }
  return text;
}

// A row's field in the message being read, with its values as far as they have been read.
class FieldReader {
 public:
  // Keeps references to both arguments, so the row and the message must outlive the reader. Only
  // the type and count are asked for here; values are read when a check or Store needs them.
  FieldReader(const FieldSpec& field, const BMessage& message) : field_(field), message_(message) {
    present_ = message.GetInfo(field.name, &type_, &count_) == B_OK;
  }

  bool Present() const { return present_; }
  int32 Count() const { return count_; }
  // Compares the type code alone. An item of the right type may still hold no usable value, which
  // Read_Value finds out.
  bool Typed() const { return present_ && type_ == field_.type; }

  // Reads the value of a kValue field; false when item 0 holds none of the row's type.
  bool Read_Value() {
    // Reading again is harmless: each value check calls this, and it fetches the same item 0 each
    // time.
    if (!Typed()) return false;
    switch (field_.type) {
      case B_DOUBLE_TYPE:
        return message_.FindDouble(field_.name, &number_) == B_OK;
      case B_INT32_TYPE:
        if (message_.FindInt32(field_.name, &integer_) != B_OK) return false;
        // The integer is kept as a double too, so that one set of comparisons in Field_Check
        // serves both types. A double holds each int32 exactly.
        number_ = integer_;
        return true;
      case B_STRING_TYPE:
        return message_.FindString(field_.name, &string_) == B_OK;
      case B_BOOL_TYPE: {
        // One byte, true when not 0; an empty item holds no value.
        const void* data = nullptr;
        ssize_t size = 0;
        if (message_.FindData(field_.name, B_BOOL_TYPE, 0, &data, &size) != B_OK || size < 1) return false;
        number_ = *static_cast<const char*>(data) != 0 ? 1 : 0;
        return true;
      }
      default:
        return false;
    }
  }
  double Number() const { return number_; }
  // Counts bytes, not characters, without the ending zero; 0 when no string has been read.
  size_t String_Bytes() const { return string_ != nullptr ? std::strlen(string_) : 0; }

  // Reads item `i` of a list of strings ("" for an item that holds none).
  const std::string& String_Item(int32 i) {
    // Fills the cache up to item `i`, so items may be asked for in any order. A returned reference
    // holds until a later item is added, because growing the vector can move its strings; asking
    // for an earlier item leaves it valid.
    while (strings_.size() <= size_t(i)) {
      const char* item = nullptr;
      strings_.push_back(message_.FindString(field_.name, int32(strings_.size()), &item) == B_OK ? item : "");
    }
    return strings_[size_t(i)];
  }
  // Reads item `i` of a list (item `i` of a vector field: checks nothing, see Item_Data).
  int32 List_Item(int32 i) {
    // String lists go to their own cache and list_ stays empty; the 0 returned has no meaning.
    if (field_.type == B_STRING_TYPE) {
      String_Item(i);
      return 0;
    }
    // Appends only the next item, so callers must go up one at a time from item 0: asking for item
    // 5 with three items cached would index past the end.
    if (size_t(i) == list_.size()) list_.push_back(message_.FindInt32(field_.name, i));
    return list_[size_t(i)];
  }
  void Read_List() {
    // Goes on from where the checks stopped, so integers they have read are not fetched again.
    for (int32 i = int32(list_.size()); i < count_; ++i) List_Item(i);
  }
  const std::vector<int32>& List() const { return list_; }

  // The bytes of vector item `i`.
  void Item_Data(int32 i, const void** data, ssize_t* size) const {
    *data = nullptr;
    *size = 0;
    // A failed lookup gives size 0, which Item_Checks then treats as an item holding 0 doubles.
    if (message_.FindData(field_.name, B_DOUBLE_TYPE, i, data, size) != B_OK || *size < 0) *size = 0;
  }
  std::vector<double>& Vectors() { return vectors_; }
  // Tells Row_Checks whether a run of item checks has already copied the doubles.
  bool Vectors_Read() const { return vectors_read_; }
  void Set_Vectors_Read() { vectors_read_ = true; }

  // Stores what was read in the row's member and count. The vectors move into the member: a learn's
  // patterns are the bulk of its request, and are not held twice.
  void Store(const Binding& row) {
    // The member's type picks the branch at compile time. Assigning to a std::optional or a
    // Defaulted also marks it as set, which is how a field that was present differs from one left
    // at its default. The last branch takes the two optional int32 kinds.
    std::visit(
        [this](auto* member) {
          using Target = std::remove_pointer_t<decltype(member)>;
          if constexpr (std::is_same_v<Target, std::string> || std::is_same_v<Target, std::optional<std::string>>) {
            *member = std::string(string_ != nullptr ? string_ : "");
          } else if constexpr (std::is_same_v<Target, double> || std::is_same_v<Target, std::optional<double>>) {
            *member = number_;
          } else if constexpr (std::is_same_v<Target, std::vector<int32>>) {
            *member = list_;
          } else if constexpr (std::is_same_v<Target, std::vector<double>>) {
            *member = std::move(vectors_);
          } else if constexpr (std::is_same_v<Target, std::vector<std::string>>) {
            *member = strings_;
          } else if constexpr (std::is_same_v<Target, bool>) {
            *member = number_ != 0;
          } else {
            *member = integer_;
          }
        },
        row.slot);
    // A row that is skipped never gets here, so its count keeps the value it had before the call.
    if (row.count != nullptr) *row.count = count_;
  }

 private:
  const FieldSpec& field_;
  const BMessage& message_;
  bool present_ = false;
  type_code type_ = 0;
  int32 count_ = 0;
  double number_ = 0;
  int32 integer_ = 0;
  // Not owned by the reader; Store copies the text into the member.
  const char* string_ = nullptr;
  std::vector<int32> list_;
  std::vector<std::string> strings_;
  std::vector<double> vectors_;
  bool vectors_read_ = false;
};

// Reads the rows of one message: the operands that refer to other fields look at what has been read.
class Reader {
 public:
  Reader(std::span<const Binding> rows, const BMessage& message, std::optional<int64> parameter)
      : rows_(rows), message_(message), parameter_(parameter) {}

  // Two passes, so that a missing field wins over a bad value: when the first row's value is out
  // of range and the last row's field is missing, the error is the last row's missing text.
  bool Read(std::string* error) {
    for (const Binding& row : rows_) {
      if (!Protocol_Checks(*row.field, error)) return false;
    }
    // Each row is stored before the next is checked. Value depends on this when an operand takes
    // the first or last item of an earlier list.
    for (const Binding& row : rows_) {
      if (Left_Out(*row.field)) continue;
      FieldReader reader(*row.field, message_);
      if (!reader.Present()) continue;  // optional, or checked before reading
      // A single value must really be readable to count as present, while for lists and vectors
      // the type code is enough.
      if (row.field->mistyped == Mistyped::kMissing && (row.field->shape == Shape::kValue ? !reader.Read_Value()
                                                                                           : !reader.Typed())) {
        continue;  // counts as missing: the member keeps its default
      }
      if (!Row_Checks(*row.field, &reader, error)) return false;
      // Checks on the item count alone read no items, so the rest of the list is fetched before it
      // is stored.
      if (row.field->shape == Shape::kList) reader.Read_List();
      reader.Store(row);
    }
    return true;
  }

 private:
  // Tests whether a parameter was given, not its value: a parameter of 0 still brings these rows
  // in.
  bool Left_Out(const FieldSpec& field) const { return !parameter_ && Needs_Parameter(field); }

  // The presence of a required field, then its item count against another field's.
  bool Protocol_Checks(const FieldSpec& field, std::string* error) const {
    // A row with no missing text also skips the count comparison below.
    if (Left_Out(field) || field.presence != Presence::kRequired || field.missing == nullptr) return true;
    FieldReader reader(field, message_);
    // Where another type is refused, a field of the wrong type counts as present here, and the
    // row's own checks report it later. Where it counts as missing, it must already have the right
    // type.
    const bool present = field.mistyped == Mistyped::kRefused ? reader.Present()
                         : field.shape == Shape::kValue      ? reader.Read_Value()
                                                             : reader.Typed();
    if (!present) {
      *error = field.missing;
      return false;
    }
    // Takes the other field's count from the message and not from its member, so the other row may
    // stand anywhere in the table. With 3 items here and 2 there, the text is count_differs.
    if (field.same_count_as != nullptr && FieldReader(Spec(field.same_count_as), message_).Count() != reader.Count()) {
      *error = field.count_differs;
      return false;
    }
    return true;
  }

  const FieldSpec& Spec(const char* name) const { return *Row(name).field; }
  // Looks up a row by its name. The name comes from the table itself, so failing to find it is a
  // mistake in the description, not in the message, and throws instead of giving an error text.
  const Binding& Row(const char* name) const {
    for (const Binding& row : rows_) {
      if (std::strcmp(row.field->name, name) == 0) return row;
    }
    throw std::logic_error(std::string("a description refers to the field it lacks: ") + name);
  }

  // Turns an operand into its number for the message being read. The result is an int64, so a
  // bound may lie above the int32 range.
  int64 Value(const Operand& operand) const {
    switch (operand.from) {
      case Operand::From::kLiteral:
        return operand.value;
      case Operand::From::kParameter:
        // The 0 is not reached while reading: without a parameter, Left_Out drops the rows that
        // would ask for it.
        return parameter_.value_or(0);
      case Operand::From::kItemCountOf:
        // Asks the message, so unlike the two cases below it does not matter which row comes
        // first.
        return FieldReader(Spec(operand.field), message_).Count();
      case Operand::From::kFirstItemOf:
      case Operand::From::kLastItemOf: {
        // Reads the bound member, which must be a list of int32; std::get throws for a slot of
        // another kind.
        const std::vector<int32>& list = *std::get<std::vector<int32>*>(Row(operand.field).slot);
        // An empty list has no first or last item and counts as 0, so a width taken from it asks
        // for no doubles.
        if (list.empty()) return 0;
        return operand.from == Operand::From::kFirstItemOf ? list.front() : list.back();
      }
      case Operand::From::kNone:
        // Checks such as Type() carry no operand; their bound is 0 and goes unused.
        break;
    }
    return 0;
  }

  // The checks of one row, in their order; a run of per-item checks item by item.
  bool Row_Checks(const FieldSpec& field, FieldReader* reader, std::string* error) {
    // Splits the list into single field checks and runs of neighbouring item checks. For Type,
    // Each_At_Least, Links_At_Most, Sum_At_Most the steps are Type, then the middle two together
    // over the items, then the sum. A field check between two item checks therefore ends the first
    // run and starts a new pass over the items.
    const Check* check = field.checks.begin();
    while (check != field.checks.end()) {
      if (!Per_Item(field, check->kind)) {
        if (!Field_Check(field, *check, reader, error)) return false;
        ++check;
        continue;
      }
      const Check* run_end = check;
      while (run_end != field.checks.end() && Per_Item(field, run_end->kind)) ++run_end;
      if (!Item_Checks(field, check, run_end, reader, error)) return false;
      check = run_end;
    }
    // A row without checks of its values still reads them, and a field of another type is refused by the
    // Type() check, which comes before any check of a value (Well_Formed).
    if (field.shape == Shape::kValue) {
      if (!reader->Read_Value()) return Fail(field, Type(), {}, error);
    } else if (field.shape == Shape::kVectors && !reader->Vectors_Read()) {
      // An empty run still copies the doubles and still refuses an item that is too short.
      if (!Item_Checks(field, nullptr, nullptr, reader, error)) return false;
    }
    return true;
  }

  // Returns false so that a check can be written as `condition || Fail(...)`, with the text built
  // only on failure.
  bool Fail(const FieldSpec& field, const Check& check, const TextValues& values, std::string* error) const {
    *error = Error_Text(field, check, values);
    return false;
  }

  // The first switch handles checks that need no single value: type, item count and sum. The
  // others read item 0 first.
  bool Field_Check(const FieldSpec& field, const Check& check, FieldReader* reader, std::string* error) {
    const int64 bound = Value(check.operand);
    TextValues values;
    values.bound = std::to_string(bound);
    values.count = std::to_string(reader->Count());
    switch (check.kind) {
      case CheckKind::kType:
        return reader->Typed() || Fail(field, check, values, error);
      case CheckKind::kItemsAtLeast:
        return reader->Count() >= bound || Fail(field, check, values, error);
      case CheckKind::kItemsAtMost:
        return reader->Count() <= bound || Fail(field, check, values, error);
      case CheckKind::kSumAtMost: {
        reader->Read_List();
        // The sum is an int64 because int32 items can exceed their own range together: two items
        // of 2000000000 make 4000000000.
        int64 sum = 0;
        for (int32 item : reader->List()) sum += item;
        return sum <= bound || Fail(field, check, values, error);
      }
      default:
        break;
    }
    // When item 0 cannot be read, the error is the type text, whichever check was being made.
    if (!reader->Read_Value()) return Fail(field, Type(), values, error);
    if (check.kind == CheckKind::kBytesAtMost) {
      return reader->String_Bytes() <= size_t(bound) || Fail(field, check, values, error);
    }
    const double value = reader->Number();
    switch (check.kind) {
      case CheckKind::kFinite:
        // The comparisons below are false for NaN, so they refuse it even in a row without a
        // finite check. Positive infinity does pass kAbove and kAtLeast, so a row that must
        // exclude it needs kFinite as well.
        return std::isfinite(value) || Fail(field, check, values, error);
      case CheckKind::kAbove:
        return value > double(bound) || Fail(field, check, values, error);
      case CheckKind::kAtLeast:
        return value >= double(bound) || Fail(field, check, values, error);
      case CheckKind::kAtMost:
        return value <= double(bound) || Fail(field, check, values, error);
      case CheckKind::kBetweenZeroAnd:
        return (value >= 0 && value <= double(bound)) || Fail(field, check, values, error);
      default:
        // The kinds made item by item do not arrive here, since Row_Checks sends them to
        // Item_Checks.
        return true;
    }
  }

  // The checks [first, last) on each item in turn; for a vector field also copies the first `width`
  // doubles of each item (a vector field always checks that its items hold them).
  bool Item_Checks(const FieldSpec& field, const Check* first, const Check* last, FieldReader* reader,
                   std::string* error) {
    // A negative width (a parameter out of range) asks for no doubles.
    const int64 width = field.shape == Shape::kVectors ? std::max<int64>(0, Value(field.width)) : 0;
    // Makes room for all items at once, laid end to end: 3 items of width 4 take 12 doubles, and
    // item 2 starts at double 8.
    if (field.shape == Shape::kVectors) reader->Vectors().resize(size_t(reader->Count()) * size_t(width));
    // Runs on from item to item, so it lives outside the loop.
    int64 links = 0;
    for (int32 i = 0; i < reader->Count(); ++i) {
      TextValues values;
      values.item = std::to_string(i);
      if (field.shape == Shape::kVectors) {
        const void* data = nullptr;
        ssize_t size = 0;
        reader->Item_Data(i, &data, &size);
        // Counts whole doubles: an item of 20 bytes holds 2.
        const int64 held = int64(size) / int64(sizeof(double));
        values.bound = std::to_string(width);
        values.held = std::to_string(held);
        double* copied = reader->Vectors().data() + size_t(i) * size_t(width);
        // Only too few doubles are refused. A longer item passes, and what follows the first
        // `width` doubles is ignored.
        if (held < width) {
          // The length is tested before the run's other checks, wherever Width() stands among
          // them, as the copy below needs that many doubles; the search just finds its text.
          const Check* width_check = first;
          while (width_check != last && width_check->kind != CheckKind::kWidth) ++width_check;
          // Without a Width() check in the run (Well_Formed asks for one), the item is refused all the same.
          const Check fallback = Width("item {item} holds {held} doubles, not {bound}");
          return Fail(field, width_check != last ? *width_check : fallback, values, error);
        }
        // Copying bytes asks nothing of the alignment of the message's data, which reading it
        // through a double pointer would.
        std::memcpy(copied, data, sizeof(double) * size_t(width));
        for (const Check* check = first; check != last; ++check) {
          // The width has been settled above, so only the finite check is left to make.
          if (check->kind != CheckKind::kFinite) continue;
          for (int64 k = 0; k < width; ++k) {
            if (!std::isfinite(copied[k])) {
              values.index = std::to_string(k);
              return Fail(field, *check, values, error);
            }
          }
        }
        continue;
      }
      if (field.type == B_STRING_TYPE) {
        // The reference stays valid through the checks below: they ask only for items before this
        // one, which are already cached.
        const std::string& item = reader->String_Item(i);
        for (const Check* check = first; check != last; ++check) {
          values.bound = std::to_string(Value(check->operand));
          if (check->kind == CheckKind::kKeyValue && !Key_Value_Item(item, i, check->operand.value, reader)) {
            return Fail(field, *check, values, error);
          }
        }
        continue;
      }
      // Items are asked for in rising order, as List_Item requires.
      const int32 item = reader->List_Item(i);
      for (const Check* check = first; check != last; ++check) {
        const int64 bound = Value(check->operand);
        values.bound = std::to_string(bound);
        if (check->kind == CheckKind::kEachAtLeast && item < bound) return Fail(field, *check, values, error);
        // Adds the product of each pair of neighbours. For sizes 4, 3, 2 the total is 12 at item 1
        // and 18 at item 2, so a bound of 15 fails at item 2. Item 0 has no neighbour before it,
        // so a list of one item has no links.
        if (check->kind == CheckKind::kLinksAtMost && i > 0) {
          // Widened before multiplying: 100000 times 100000 does not fit an int32.
          links += int64(reader->List_Item(i - 1)) * int64(item);
          if (links > bound) return Fail(field, *check, values, error);
        }
      }
    }
    // Set only after the last item has passed, so that Row_Checks does not copy the doubles a
    // second time.
    if (field.shape == Shape::kVectors) reader->Set_Vectors_Read();
    return true;
  }

  // Whether item `i` is "key=value" of at most `max_bytes`, its key not empty and not that of an item before.
  static bool Key_Value_Item(const std::string& item, int32 i, int64 max_bytes, FieldReader* reader) {
    // The first '=' ends the key, so "a=b=c" has the key "a" and the value "b=c".
    const size_t equals = item.find('=');
    // The byte limit covers the whole item, key, sign and value together. The value may be empty:
    // "a=" passes.
    if (item.size() > size_t(max_bytes) || equals == std::string::npos || equals == 0) return false;
    for (int32 before = 0; before < i; ++before) {
      const std::string& other = reader->String_Item(before);
      // Compares the two keys alone: after "a=1", "a=2" is refused and "ab=2" is not. Each earlier
      // item has passed this same check, so it surely has an '='.
      if (other.compare(0, other.find('='), item, 0, equals) == 0) return false;
    }
    return true;
  }

  std::span<const Binding> rows_;
  const BMessage& message_;
  std::optional<int64> parameter_;
};

// The width of a vector field being written.
int64 Written_Width(std::span<const ConstBinding> rows, const Operand& width, std::optional<int64> parameter) {
  // The writer's counterpart of Reader::Value. It looks at the members about to be written, not at
  // a message, so the list's row may come before or after the vector row.
  if (width.from == Operand::From::kLiteral) return width.value;
  if (width.from == Operand::From::kParameter) return parameter.value_or(0);
  for (const ConstBinding& row : rows) {
    if (width.field == nullptr || std::strcmp(row.field->name, width.field) != 0) continue;
    const std::vector<int32>& list = *std::get<const std::vector<int32>*>(row.slot);
    // With width 0, Write_Vectors accepts a member without doubles and refuses one that has some.
    if (list.empty()) return 0;
    return width.from == Operand::From::kFirstItemOf ? list.front() : list.back();
  }
  return 0;
}

// The member's type decides both which Add call is made and whether an unset field is left out.
// `rows` is passed along only to find the width of a vector field.
status_t Write_Field(std::span<const ConstBinding> rows, const ConstBinding& row, std::optional<int64> parameter,
                     BMessage* message) {
  const char* name = row.field->name;
  return std::visit(
      [&](const auto* member) -> status_t {
        using Source = std::remove_const_t<std::remove_pointer_t<decltype(member)>>;
        if constexpr (std::is_same_v<Source, std::string>) {
          // The text goes out as a C string, so it ends at the first zero byte the std::string
          // holds.
          return message->AddString(name, member->c_str());
        } else if constexpr (std::is_same_v<Source, std::optional<std::string>>) {
          return *member ? message->AddString(name, (*member)->c_str()) : B_OK;
        } else if constexpr (std::is_same_v<Source, double>) {
          return message->AddDouble(name, *member);
        } else if constexpr (std::is_same_v<Source, std::optional<double>>) {
          return *member ? message->AddDouble(name, **member) : B_OK;
        } else if constexpr (std::is_same_v<Source, std::optional<int32>>) {
          return *member ? message->AddInt32(name, **member) : B_OK;
        } else if constexpr (std::is_same_v<Source, Defaulted<int32>>) {
          // Asks whether the value was set, not what it is, so a value equal to the default is
          // still written.
          return member->given() ? message->AddInt32(name, *member) : B_OK;
        } else if constexpr (std::is_same_v<Source, bool>) {
          const char yes = 1;
          // False adds no field at all, and a missing field leaves the member at its default when
          // read.
          return *member ? message->AddData(name, B_BOOL_TYPE, &yes, 1) : B_OK;
        } else if constexpr (std::is_same_v<Source, std::vector<std::string>>) {
          status_t status = B_OK;
          for (const std::string& value : *member) {
            // After the first failure the remaining values are skipped, but items already added
            // stay in the message. An empty vector adds no field.
            if (status == B_OK) status = message->AddString(name, value.c_str());
          }
          return status;
        } else if constexpr (std::is_same_v<Source, std::vector<int32>>) {
          status_t status = B_OK;
          for (int32 value : *member) {
            if (status == B_OK) status = message->AddInt32(name, value);
          }
          return status;
        } else {
          return Write_Vectors(name, *member, Written_Width(rows, row.field->width, parameter), message);
        }
      },
      row.slot);
}

}  // namespace

status_t Write_Vectors(const char* name, std::span<const double> values, int64 width, BMessage* message) {
  // Comes before the width test, so having no values is fine even with a width of 0.
  if (values.empty()) return B_OK;
  // The width must be tested before the remainder is taken, or a width of 0 would divide by zero.
  // With width 4, 12 doubles make 3 items and 10 are refused before anything is added.
  if (width <= 0 || values.size() % size_t(width) != 0) return B_BAD_VALUE;
  status_t status = B_OK;
  for (size_t at = 0; status == B_OK && at < values.size(); at += size_t(width)) {
    // The size is given in bytes; the last argument says that the field's items need not all have
    // one size.
    status = message->AddData(name, B_DOUBLE_TYPE, values.data() + at, ssize_t(width * int64(sizeof(double))), false);
  }
  return status;
}

bool Read_Fields(std::span<const Binding> rows, const BMessage& message, std::optional<int64> parameter,
                 std::string* error) {
  // The Reader lives for this call only, so a second call with a parameter starts afresh and finds
  // earlier lists through the bound members.
  return Reader(rows, message, parameter).Read(error);
}

status_t Write_Fields(std::span<const ConstBinding> rows, std::optional<int64> parameter, BMessage* message) {
  // Stops at the first failure without taking back the fields already added, so a message that
  // failed is incomplete.
  for (const ConstBinding& row : rows) {
    const status_t status = Write_Field(rows, row, parameter, message);
    if (status != B_OK) return status;
  }
  return B_OK;
}

std::vector<std::string> Check_Texts(std::span<const FieldSpec> fields) {
  std::vector<std::string> texts;
  for (const FieldSpec& field : fields) {
    // The same condition as in Reader::Protocol_Checks, apart from the parameter; the two must
    // change together or the list no longer matches what reading reports.
    if (field.presence != Presence::kRequired || field.missing == nullptr) continue;
    texts.push_back(field.missing);
    if (field.same_count_as != nullptr) texts.push_back(field.count_differs);
  }
  for (const FieldSpec& field : fields) {
    for (const Check& check : field.checks) {
      // Stands in for the numbers known only with a message; the type code comes from the row and
      // is shown as it is.
      TextValues values{"#", "#", "#", "#", "#"};
      const bool per_vector = check.kind == CheckKind::kWidth ||
                              (check.kind == CheckKind::kFinite && field.shape == Shape::kVectors);
      // Item_Checks reports the row's width as {bound} for these two checks, whose own operand is
      // empty, so the width is used here too.
      const Operand& bound = per_vector ? field.width : check.operand;
      // A literal is known in advance: At_Most(100) gives "must be at most 100", while a bound
      // taken from a parameter or another field stays "#".
      if (bound.from == Operand::From::kLiteral) values.bound = std::to_string(bound.value);
      texts.push_back(Error_Text(field, check, values));
    }
  }
  return texts;
}

}  // namespace protocol
