// BMessage: a what-code and named, typed fields, each an ordered array of one or more items (byte strings).
//
// Fields keep the order in which they were first added, items the order in which they were added; items of
// one field may differ in size ('DBLE' items hold whole vectors of doubles). Items must fit their type code:
// a 'LONG' item is 4 bytes, 'LLNG' 8, a 'DBLE' item a multiple of 8, a 'CSTR' item a string with its NUL
// and no NUL inside; other type codes take any bytes. AddData refuses an item that does not fit (B_BAD_VALUE),
// as the receiving side refuses such a message on the wire.
//
// A message received by an application's loop may carry a reply obligation (its sender waits): then
// IsSourceWaiting() is true until SendReply is called, and the loop answers B_NO_REPLY ('_NRP') after
// the handler returns if nobody replied. Copies never carry the obligation.
//
// A message received from the bus also knows the connection that sent it, and so its process
// (SourceTeam). Unlike the obligation, copies and moves take the source with the fields: it says where the
// content came from. Messages made here and posted messages have none.
//
// Fields are kept in a vector in field order, beside an index from name to position, so finding a field by
// name, adding to it and taking the index-th field of all are constant time whatever the field count;
// removing a field renumbers the index (linear). Copies take the index with the fields.
//
// Pointers returned by Find* point into the message and stay valid until the message is changed or
// destroyed. Thread rules: a message is not thread-safe; SendReply is valid only on the thread that is
// handling the message (another thread gets B_NOT_ALLOWED).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/support_defs.h"

class BBusCall;
class BMappedBytes;
class BDirectLine;
class BHandler;  // only ever passed as nullptr ("no reply handler")
class BMessage;

namespace platform_internal {

// The way back to the sender of a received synchronous message; made by the application loop.
class ReplyContext {
 public:
  virtual ~ReplyContext() = default;
  // Sends `reply` as the answer; after success the obligation is met.
  virtual status_t Reply(const BMessage& reply) = 0;
  // True while the sender waits and nobody has replied.
  virtual bool Waiting() const = 0;
  // True on the thread that may reply.
  virtual bool OnReplyThread() const = 0;
};

void AttachReplyContext(BMessage* message, std::unique_ptr<ReplyContext> context);

// The sender of a message received from the bus; made by the application loop, shared by the copies.
class MessageSource {
 public:
  virtual ~MessageSource() = default;
  // The sending process's team, or a negative status (see BMessage::SourceTeam). Any thread may ask.
  virtual team_id Team() const = 0;
  // The direct line the message arrived on; null when it came over the bus.
  virtual std::shared_ptr<BDirectLine> Line() const { return nullptr; }
  // The typed bus call (platform/bus_call.h) the message was made from; null for any other message.
  virtual std::shared_ptr<BBusCall> Call() const { return nullptr; }
};

// Sets (or, with null, clears) the source of a message.
void AttachSource(BMessage* message, std::shared_ptr<const MessageSource> source);

}  // namespace platform_internal

class BMessage {
 public:
  uint32 what = 0;

  BMessage();
  explicit BMessage(uint32 what);
  // Copying and moving take what and fields, never the reply obligation; an assignment keeps the target's
  // own obligation, so a received message that is overwritten is still answered.
  BMessage(const BMessage& other);
  BMessage& operator=(const BMessage& other);
  BMessage(BMessage&& other) noexcept;
  BMessage& operator=(BMessage&& other) noexcept;
  ~BMessage();

  // Adding: appends an item to the field, creating the field (at the end of the field order) if absent.
  // B_BAD_VALUE for a null or empty name, a negative size, null data with a positive size, or an item that
  // does not fit its type; B_BAD_TYPE if the field exists with another type. isFixedSize and count are
  // accepted for compatibility and not used.
  status_t AddData(const char* name, type_code type, const void* data, ssize_t numBytes, bool isFixedSize = true,
                   int32 count = 1);
  status_t AddString(const char* name, const char* string);  // item = bytes + NUL; B_BAD_VALUE for null
  status_t AddInt32(const char* name, int32 value);
  status_t AddInt64(const char* name, int64 value);
  status_t AddDouble(const char* name, double value);
  status_t AddFloat(const char* name, float value);
  // Appends `count` doubles as `count` items of the field, one look-up for all of them: the same message as
  // `count` AddDouble calls. B_BAD_VALUE for a negative count or null values with a positive count.
  status_t AddDoubles(const char* name, const double* values, int32 count);

  // Finding: B_BAD_VALUE for a null name or output, B_NAME_NOT_FOUND for a missing field, B_BAD_TYPE for a
  // field of another type (B_ANY_TYPE matches every type), B_BAD_INDEX for an index outside the items.
  status_t FindData(const char* name, type_code type, int32 index, const void** data, ssize_t* numBytes) const;
  status_t FindData(const char* name, type_code type, const void** data, ssize_t* numBytes) const;
  status_t FindString(const char* name, const char** string) const;
  status_t FindString(const char* name, int32 index, const char** string) const;
  const char* FindString(const char* name, int32 index = 0) const;  // nullptr when the look-up fails
  status_t FindInt32(const char* name, int32* value) const;
  status_t FindInt32(const char* name, int32 index, int32* value) const;
  int32 FindInt32(const char* name, int32 index = 0) const;  // the value, or 0 when the look-up fails
  status_t FindInt64(const char* name, int64* value) const;
  status_t FindInt64(const char* name, int32 index, int64* value) const;
  int64 FindInt64(const char* name, int32 index = 0) const;
  // A 'DBLE' item may hold several doubles: these read its first one (B_BAD_VALUE for an empty item).
  status_t FindDouble(const char* name, double* value) const;
  status_t FindDouble(const char* name, int32 index, double* value) const;
  double FindDouble(const char* name, int32 index = 0) const;
  status_t FindFloat(const char* name, float* value) const;
  status_t FindFloat(const char* name, int32 index, float* value) const;

  // Type and item count of a field: B_NAME_NOT_FOUND for a missing field.
  status_t GetInfo(const char* name, type_code* typeFound, int32* countFound = nullptr) const;
  // The index-th field (in field order) among those of typeRequested (B_ANY_TYPE: all fields).
  // B_BAD_TYPE if no field has that type, B_BAD_INDEX if index is outside them.
  status_t GetInfo(type_code typeRequested, int32 index, const char** nameFound, type_code* typeFound,
                   int32* countFound = nullptr) const;
  int32 CountNames(type_code type) const;  // fields of that type (B_ANY_TYPE: all)
  bool HasData(const char* name, type_code type, int32 index = 0) const;
  status_t RemoveName(const char* name);  // B_NAME_NOT_FOUND for a missing field
  status_t MakeEmpty();                   // removes every field; keeps what
  bool IsEmpty() const;                   // no fields

  // Delivery.
  bool IsSourceWaiting() const;  // true only for a received synchronous message not yet replied to
  // Answers the waiting sender. B_BAD_REPLY when nobody waits (not received synchronously, or replied to
  // already), B_NOT_ALLOWED from a thread other than the one handling the message, B_MESSAGE_TOO_LARGE
  // for a reply the bus would refuse. replyTo and timeout are accepted and not used.
  status_t SendReply(BMessage* reply, BHandler* replyTo = nullptr, bigtime_t timeout = B_INFINITE_TIMEOUT);
  status_t SendReply(uint32 command, BHandler* replyTo = nullptr);
  // The team (Unix process id) of the process that sent this message over the bus, as the bus daemon
  // tells it for the sending connection; a process's threads send from connections of their own, and all
  // give the same team. The bus is asked on the first call (from this message or a copy), through the
  // calling thread's own connection, and the answer is kept. A negative status instead of a team: B_ERROR
  // for a message that did not come from the bus (made or posted here), B_NAME_NOT_FOUND when the sending
  // connection had gone before the first call (a sender waiting for its reply is still there while its
  // message is handled), B_BUS_ERROR and the like when the bus cannot be asked.
  team_id SourceTeam() const;
  // Ours: the direct line (platform/direct_line.h) this message, or the message it was copied from, arrived
  // on; null for a message from the bus or made here. Answers to it go back on that line.
  std::shared_ptr<BDirectLine> ReceivedOn() const;
  // Ours: the typed bus call (platform/bus_call.h) whose arguments this message, or the message it was copied
  // from, was made of; null for any other message. Answers to it go back as the call's answer.
  std::shared_ptr<BBusCall> ReceivedFrom() const;
  // Ours: marks this message as made from `call` (a deferred call, platform/bus_call.h) of the process
  // `caller` (as the bus daemon told it, BBusCall::GetCallerInfo; a negative status when it could not), which
  // becomes the message's SourceTeam. The message carries no reply obligation: its answer is the call's.
  void SetReceivedFrom(std::shared_ptr<BBusCall> call, team_id caller);
  // Ours: bytes that go with this message and its copies but are no field and never go on the bus (a sealed
  // memfd a typed call passed, platform/mapped_bytes.h); null when there are none. MakeEmpty keeps them.
  const std::shared_ptr<const BMappedBytes>& Attached() const { return attached_; }
  void Attach(std::shared_ptr<const BMappedBytes> bytes) { attached_ = std::move(bytes); }

  // Ours: the size in bytes of this message's encoded field array ("a(suaay)") on the bus.
  size_t WireSize() const;
  void PrintToStream() const;  // a readable dump on stdout

 private:
  friend void platform_internal::AttachReplyContext(BMessage*, std::unique_ptr<platform_internal::ReplyContext>);
  friend void platform_internal::AttachSource(BMessage*, std::shared_ptr<const platform_internal::MessageSource>);

  struct Field {
    std::string name;
    type_code type;
    std::vector<std::string> items;
  };
  // Hashes and compares names as string views, so a look-up by const char* makes no string.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  const Field* FindField(const char* name) const;
  Field* FindField(const char* name);
  status_t FindItem(const char* name, type_code type, int32 index, const std::string** item) const;
  template <typename T>
  status_t FindFixed(const char* name, type_code type, int32 index, T* value) const;

  std::vector<Field> fields_;                                                 // in field order
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> index_;  // name -> position in fields_
  std::unique_ptr<platform_internal::ReplyContext> reply_;
  std::shared_ptr<const platform_internal::MessageSource> source_;  // null: not from the bus
  std::shared_ptr<const BMappedBytes> attached_;
};
