/*
 * Stores fields in a vector with a name index beside it, and keeps the two in step through each
 * add, remove, copy and move. The adders check and append through AddData; the typed finders all
 * go through FindItem, which settles the status codes in one place. The reply obligation and the
 * source are separate pointers beside the fields: SendReply asks the first whether and where an
 * answer may go, while SourceTeam, ReceivedOn and ReceivedFrom ask the second.
 */
#include "platform/message.h"

#include <cstdio>
#include <cstring>
#include <locale>
#include <sstream>
#include <utility>

#include "platform/wire_format.h"

namespace platform_internal {

// The message takes ownership; a context it held before is destroyed.
void AttachReplyContext(BMessage* message, std::unique_ptr<ReplyContext> context) {
  message->reply_ = std::move(context);
}

void AttachSource(BMessage* message, std::shared_ptr<const MessageSource> source) {
  message->source_ = std::move(source);
}

}  // namespace platform_internal

namespace {

// The source of a message made from a typed call: the caller the bus daemon vouched for.
class CallSource : public platform_internal::MessageSource {
 public:
  CallSource(std::shared_ptr<BBusCall> call, team_id team) : call_(std::move(call)), team_(team) {}
  team_id Team() const override { return team_; }
  std::shared_ptr<BBusCall> Call() const override { return call_; }

 private:
  // Both members are fixed at construction, so copies of a message on different threads can share
  // one source without a lock.
  const std::shared_ptr<BBusCall> call_;
  const team_id team_;
};

}  // namespace

BMessage::BMessage() = default;

BMessage::BMessage(uint32 what) : what(what) {}

// reply_ is left out of the list and so starts null: only the original can answer the sender.
BMessage::BMessage(const BMessage& other)
    : what(other.what),
      fields_(other.fields_),
      index_(other.index_),
      source_(other.source_),
      attached_(other.attached_) {}

BMessage& BMessage::operator=(const BMessage& other) {
  if (this != &other) {
    // Both copies are made before either is taken, so a failed copy leaves this message as it was.
    std::vector<Field> fields(other.fields_);
    decltype(index_) index(other.index_);
    what = other.what;
    // Swapping cannot fail halfway, and the old contents are freed with the two locals at the end
    // of the block.
    fields_.swap(fields);
    index_.swap(index);
    source_ = other.source_;
    attached_ = other.attached_;
  }
  return *this;
}

// The moved-from message is left empty, its fields and its index alike.
BMessage::BMessage(BMessage&& other) noexcept
    : what(other.what),
      fields_(std::move(other.fields_)),
      index_(std::move(other.index_)),
      source_(std::move(other.source_)),
      attached_(std::move(other.attached_)) {
  // A moved-from container is valid but its contents are unspecified. Clearing both makes sure no
  // index entry is left naming a position that fields_ no longer has.
  other.fields_.clear();
  other.index_.clear();
}

BMessage& BMessage::operator=(BMessage&& other) noexcept {
  // Without this test, moving a message onto itself would clear its own fields below.
  if (this != &other) {
    what = other.what;
    fields_ = std::move(other.fields_);
    index_ = std::move(other.index_);
    source_ = std::move(other.source_);
    attached_ = std::move(other.attached_);
    other.fields_.clear();
    other.index_.clear();
  }
  return *this;
}

BMessage::~BMessage() = default;

const BMessage::Field* BMessage::FindField(const char* name) const {
  // A string_view cannot be made from a null pointer, so null counts as not found. The pointer
  // returned goes stale when a field is added or removed, since fields_ may move its elements.
  if (name == nullptr) return nullptr;
  const auto it = index_.find(std::string_view(name));
  return it == index_.end() ? nullptr : &fields_[it->second];
}

BMessage::Field* BMessage::FindField(const char* name) {
  // The cast is sound because this overload runs only on a non-const message.
  return const_cast<Field*>(static_cast<const BMessage*>(this)->FindField(name));
}

status_t BMessage::AddData(const char* name, type_code type, const void* data, ssize_t numBytes, bool isFixedSize,
                           int32 count) {
  (void)isFixedSize;
  (void)count;
  // The sign is tested before the casts below, which would turn -1 into an enormous size.
  if (name == nullptr || name[0] == '\0' || numBytes < 0) return B_BAD_VALUE;
  if (check_wire_item(type, data, static_cast<size_t>(numBytes)) != B_OK) return B_BAD_VALUE;
  std::string item(static_cast<const char*>(data), static_cast<size_t>(numBytes));
  if (Field* field = FindField(name)) {
    // The first item fixes a field's type; a mismatch is refused with the message unchanged.
    if (field->type != type) return B_BAD_TYPE;
    field->items.push_back(std::move(item));
    return B_OK;
  }
  Field field{name, type, {}};
  field.items.push_back(std::move(item));
  // The index entry first: if it cannot be made, the fields are untouched.
  const auto entry = index_.emplace(field.name, fields_.size()).first;
  // The entry already names the slot that push_back is about to fill: with 2 fields present it
  // holds 2. If push_back throws, the entry would point past the end, so it is taken out before
  // the exception goes on.
  try {
    fields_.push_back(std::move(field));
  } catch (...) {
    index_.erase(entry);
    throw;
  }
  return B_OK;
}

status_t BMessage::AddString(const char* name, const char* string) {
  if (string == nullptr) return B_BAD_VALUE;
  // The NUL is stored as part of the item, so "ab" takes 3 bytes; FindString relies on it to hand
  // out the item's bytes as a C string.
  return AddData(name, B_STRING_TYPE, string, static_cast<ssize_t>(std::strlen(string) + 1));
}

status_t BMessage::AddInt32(const char* name, int32 value) {
  return AddData(name, B_INT32_TYPE, &value, sizeof value);
}

status_t BMessage::AddInt64(const char* name, int64 value) {
  return AddData(name, B_INT64_TYPE, &value, sizeof value);
}

status_t BMessage::AddDouble(const char* name, double value) {
  return AddData(name, B_DOUBLE_TYPE, &value, sizeof value);
}

status_t BMessage::AddDoubles(const char* name, const double* values, int32 count) {
  if (count < 0 || (values == nullptr && count > 0)) return B_BAD_VALUE;
  // No values means no change: the field is not created, and the name is not looked at.
  if (count == 0) return B_OK;
  // The first item makes the field (or checks its type); the rest are appended to it directly.
  const status_t first = AddDouble(name, values[0]);
  if (first != B_OK) return first;
  Field* field = FindField(name);
  // The first value is already in, so a count of 3 reserves 2 more places. The field pointer stays
  // good through the loop because only its items grow, not fields_.
  field->items.reserve(field->items.size() + size_t(count - 1));
  for (int32 i = 1; i < count; ++i) {
    field->items.emplace_back(reinterpret_cast<const char*>(values + i), sizeof(double));
  }
  return B_OK;
}

status_t BMessage::AddFloat(const char* name, float value) {
  return AddData(name, B_FLOAT_TYPE, &value, sizeof value);
}

// The checks run from name to type to index, so a wrong type is reported even when the index is
// bad too. *item is set only on success.
status_t BMessage::FindItem(const char* name, type_code type, int32 index, const std::string** item) const {
  if (name == nullptr) return B_BAD_VALUE;
  const Field* field = FindField(name);
  if (field == nullptr) return B_NAME_NOT_FOUND;
  if (type != B_ANY_TYPE && field->type != type) return B_BAD_TYPE;
  if (index < 0 || static_cast<size_t>(index) >= field->items.size()) return B_BAD_INDEX;
  *item = &field->items[static_cast<size_t>(index)];
  return B_OK;
}

status_t BMessage::FindData(const char* name, type_code type, int32 index, const void** data,
                            ssize_t* numBytes) const {
  if (data == nullptr) return B_BAD_VALUE;
  const std::string* item = nullptr;
  status_t status = FindItem(name, type, index, &item);
  if (status != B_OK) return status;
  *data = item->data();
  if (numBytes != nullptr) *numBytes = static_cast<ssize_t>(item->size());
  return B_OK;
}

status_t BMessage::FindData(const char* name, type_code type, const void** data, ssize_t* numBytes) const {
  return FindData(name, type, 0, data, numBytes);
}

status_t BMessage::FindString(const char* name, const char** string) const { return FindString(name, 0, string); }

status_t BMessage::FindString(const char* name, int32 index, const char** string) const {
  if (string == nullptr) return B_BAD_VALUE;
  const std::string* item = nullptr;
  status_t status = FindItem(name, B_STRING_TYPE, index, &item);
  if (status == B_OK) *string = item->data();
  return status;
}

const char* BMessage::FindString(const char* name, int32 index) const {
  const char* string = nullptr;
  return FindString(name, index, &string) == B_OK ? string : nullptr;
}

// Copies the first sizeof(T) bytes of the item, so a 'DBLE' item of 24 bytes gives its first
// double and an empty one gives B_BAD_VALUE. memcpy is used because the item's bytes need not be
// aligned for T.
template <typename T>
status_t BMessage::FindFixed(const char* name, type_code type, int32 index, T* value) const {
  if (value == nullptr) return B_BAD_VALUE;
  const std::string* item = nullptr;
  status_t status = FindItem(name, type, index, &item);
  if (status != B_OK) return status;
  if (item->size() < sizeof(T)) return B_BAD_VALUE;
  std::memcpy(value, item->data(), sizeof(T));
  return B_OK;
}

status_t BMessage::FindInt32(const char* name, int32* value) const { return FindInt32(name, 0, value); }

status_t BMessage::FindInt32(const char* name, int32 index, int32* value) const {
  return FindFixed(name, B_INT32_TYPE, index, value);
}

// A stored 0 and a failed look-up give the same result here; the overloads that return a status
// tell them apart.
int32 BMessage::FindInt32(const char* name, int32 index) const {
  int32 value = 0;
  return FindInt32(name, index, &value) == B_OK ? value : 0;
}

status_t BMessage::FindInt64(const char* name, int64* value) const { return FindInt64(name, 0, value); }

status_t BMessage::FindInt64(const char* name, int32 index, int64* value) const {
  return FindFixed(name, B_INT64_TYPE, index, value);
}

int64 BMessage::FindInt64(const char* name, int32 index) const {
  int64 value = 0;
  return FindInt64(name, index, &value) == B_OK ? value : 0;
}

status_t BMessage::FindDouble(const char* name, double* value) const { return FindDouble(name, 0, value); }

status_t BMessage::FindDouble(const char* name, int32 index, double* value) const {
  return FindFixed(name, B_DOUBLE_TYPE, index, value);
}

double BMessage::FindDouble(const char* name, int32 index) const {
  double value = 0.0;
  return FindDouble(name, index, &value) == B_OK ? value : 0.0;
}

status_t BMessage::FindFloat(const char* name, float* value) const { return FindFloat(name, 0, value); }

status_t BMessage::FindFloat(const char* name, int32 index, float* value) const {
  return FindFixed(name, B_FLOAT_TYPE, index, value);
}

status_t BMessage::GetInfo(const char* name, type_code* typeFound, int32* countFound) const {
  if (name == nullptr) return B_BAD_VALUE;
  const Field* field = FindField(name);
  if (field == nullptr) return B_NAME_NOT_FOUND;
  if (typeFound != nullptr) *typeFound = field->type;
  if (countFound != nullptr) *countFound = static_cast<int32>(field->items.size());
  return B_OK;
}

status_t BMessage::GetInfo(type_code typeRequested, int32 index, const char** nameFound, type_code* typeFound,
                           int32* countFound) const {
  auto give = [&](const Field& field) {
    if (nameFound != nullptr) *nameFound = field.name.c_str();
    if (typeFound != nullptr) *typeFound = field.type;
    if (countFound != nullptr) *countFound = static_cast<int32>(field.items.size());
    return B_OK;
  };
  if (typeRequested == B_ANY_TYPE) {  // every field matches: the index-th one, at once
    // An empty message gives B_BAD_TYPE whatever the index, as the search by type below does when
    // nothing matches.
    if (fields_.empty()) return B_BAD_TYPE;
    if (index < 0 || static_cast<size_t>(index) >= fields_.size()) return B_BAD_INDEX;
    return give(fields_[static_cast<size_t>(index)]);
  }
  // Counts only fields of the requested type. With string, int32, string fields, index 1 of the
  // strings passes the first, skips the int32 and gives the third. A negative index matches no
  // count and ends as B_BAD_INDEX if the type occurs at all.
  int32 matching = 0;
  for (const Field& field : fields_) {
    if (field.type != typeRequested) continue;
    if (matching == index) return give(field);
    ++matching;
  }
  return matching == 0 ? B_BAD_TYPE : B_BAD_INDEX;
}

int32 BMessage::CountNames(type_code type) const {
  if (type == B_ANY_TYPE) return static_cast<int32>(fields_.size());
  int32 count = 0;
  for (const Field& field : fields_) {
    if (field.type == type) ++count;
  }
  return count;
}

bool BMessage::HasData(const char* name, type_code type, int32 index) const {
  const std::string* item = nullptr;
  return FindItem(name, type, index, &item) == B_OK;
}

status_t BMessage::RemoveName(const char* name) {
  if (name == nullptr) return B_BAD_VALUE;
  const auto it = index_.find(std::string_view(name));
  if (it == index_.end()) return B_NAME_NOT_FOUND;
  // Copied out first, because erasing the entry destroys the node that holds it.
  const size_t position = it->second;
  index_.erase(it);
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(position));
  // The fields after it moved up by one.
  for (auto& [field_name, at] : index_) {
    // Removing position 1 of 4 turns 2 and 3 into 1 and 2, while 0 stays.
    if (at > position) --at;
  }
  return B_OK;
}

// The obligation and the source stay as well, so a received message that is emptied can still be
// answered.
status_t BMessage::MakeEmpty() {
  fields_.clear();
  index_.clear();
  return B_OK;
}

bool BMessage::IsEmpty() const { return fields_.empty(); }

bool BMessage::IsSourceWaiting() const { return reply_ != nullptr && reply_->Waiting(); }

status_t BMessage::SendReply(BMessage* reply, BHandler* replyTo, bigtime_t timeout) {
  (void)replyTo;
  (void)timeout;
  if (reply == nullptr) return B_BAD_VALUE;
  if (reply_ == nullptr) return B_BAD_REPLY;
  // Asked before Waiting(), so another thread gets B_NOT_ALLOWED even when the reply has already
  // gone.
  if (!reply_->OnReplyThread()) return B_NOT_ALLOWED;
  if (!reply_->Waiting()) return B_BAD_REPLY;
  // Refused before the context is used, so the obligation stands and the handler can still send a
  // smaller reply.
  if (reply->WireSize() > kMaxWireArraySize) return B_MESSAGE_TOO_LARGE;
  return reply_->Reply(*reply);
}

team_id BMessage::SourceTeam() const { return source_ != nullptr ? source_->Team() : B_ERROR; }

std::shared_ptr<BDirectLine> BMessage::ReceivedOn() const { return source_ != nullptr ? source_->Line() : nullptr; }

std::shared_ptr<BBusCall> BMessage::ReceivedFrom() const { return source_ != nullptr ? source_->Call() : nullptr; }

void BMessage::SetReceivedFrom(std::shared_ptr<BBusCall> call, team_id caller) {
  // A null call clears the source and ignores the caller. Copies made earlier keep the source they
  // had, since only this message's pointer is replaced.
  source_ = call != nullptr ? std::make_shared<CallSource>(std::move(call), caller) : nullptr;
}

status_t BMessage::SendReply(uint32 command, BHandler* replyTo) {
  BMessage reply(command);
  return SendReply(&reply, replyTo);
}

// Adds up the sizes without encoding anything, so SendReply can test the limit before a reply is
// built for the bus.
size_t BMessage::WireSize() const {
  WireArraySize size;
  for (const Field& field : fields_) {
    size.AddField(field.name.c_str());
    for (const std::string& item : field.items) size.AddItem(item.size());
  }
  return size.Bytes();
}

void BMessage::PrintToStream() const {
  std::ostringstream out;
  // The classic locale keeps digit grouping and decimal commas of the program's locale out of the
  // dump.
  out.imbue(std::locale::classic());
  // 17 significant digits are enough to tell any two doubles apart; the price is that 0.1 prints
  // as 0.10000000000000001.
  out.precision(17);
  out << "BMessage(" << type_code_text(what) << ") {\n";
  for (const Field& field : fields_) {
    out << "  " << field.name << ", type = " << type_code_text(field.type) << ", count = " << field.items.size()
        << "\n";
    for (size_t k = 0; k < field.items.size(); ++k) {
      const std::string& item = field.items[k];
      out << "    [" << k << "] ";
      if (field.type == B_STRING_TYPE) {
        out << '"' << item.c_str() << '"';
      } else if (field.type == B_INT32_TYPE) {
        int32 v;
        // Reads a full int32 without a length test, relying on AddData having refused items of
        // another size.
        std::memcpy(&v, item.data(), sizeof v);
        out << v;
      } else if (field.type == B_INT64_TYPE) {
        int64 v;
        std::memcpy(&v, item.data(), sizeof v);
        out << v;
      } else if (field.type == B_DOUBLE_TYPE) {
        // Prints each double in the item: 24 bytes give three values parted by spaces, and an
        // empty item gives none.
        for (size_t at = 0; at + 8 <= item.size(); at += 8) {
          double v;
          std::memcpy(&v, item.data() + at, sizeof v);
          out << (at == 0 ? "" : " ") << v;
        }
      } else {
        // Types without a branch above, floats among them, show only their size.
        out << item.size() << " bytes";
      }
      out << "\n";
    }
  }
  out << "}\n";
  std::fputs(out.str().c_str(), stdout);
}
