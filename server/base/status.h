// Status: the result of a server operation that can fail: a code that callers tell apart and a sentence for
// the log. The codes are the kinds a caller must answer differently; the text says what went wrong.
// Outside error codes (the platform kit's status_t, errno) are translated once, where they are met.
//
//     Status s = store->Add(signature, text, &leaf);
//     if (s.Is_Volume_Refused()) ...; else if (!s.Ok()) Log_Line(s.To_String());
//
// Thread rules: a Status is a plain value; distinct objects may be used on any threads.
#pragma once

#include <string>
#include <utility>

#include "platform/support_defs.h"

class Status {
 public:
  enum class Code {
    kOk,
    kVolumeRefused,    // the volume refused the query
    kQueryNotStarted,  // a query could not be started
    kNotFound,         // nothing stored under that name
    kNameUnreadable,   // a stored entry was found but its name could not be read
    kNotStored,        // the store could not take the network; nothing was changed
    kIOError,          // reading or writing a stored file failed
    kCorruption,       // a stored file was read but does not hold what it should
    kInvalidArgument,  // the caller's value cannot be used
    kBusy,             // what the operation needed stayed in use by others for longer than it may wait
    kRefused,          // the store keeps what it has and would have to lose a protected network: nothing changed
  };

  Status() = default;  // success

  static Status OK() { return Status(); }
  static Status Volume_Refused(std::string text) { return Status(Code::kVolumeRefused, std::move(text)); }
  static Status Query_Not_Started(std::string text) { return Status(Code::kQueryNotStarted, std::move(text)); }
  static Status Not_Found(std::string text) { return Status(Code::kNotFound, std::move(text)); }
  static Status Name_Unreadable(std::string text) { return Status(Code::kNameUnreadable, std::move(text)); }
  static Status Not_Stored(std::string text) { return Status(Code::kNotStored, std::move(text)); }
  static Status IO_Error(std::string text) { return Status(Code::kIOError, std::move(text)); }
  static Status Corruption(std::string text) { return Status(Code::kCorruption, std::move(text)); }
  static Status Invalid_Argument(std::string text) { return Status(Code::kInvalidArgument, std::move(text)); }
  static Status Busy(std::string text) { return Status(Code::kBusy, std::move(text)); }
  static Status Refused(std::string text) { return Status(Code::kRefused, std::move(text)); }
  // The platform kit's `status` as a Status of `code` (REQUIRES: not kOk): ok for B_OK, otherwise
  // "<context>: <kit's text>".
  static Status From_Kit(Code code, status_t status, const std::string& context);

  bool Ok() const { return code_ == Code::kOk; }
  bool Is_Volume_Refused() const { return code_ == Code::kVolumeRefused; }
  bool Is_Query_Not_Started() const { return code_ == Code::kQueryNotStarted; }
  bool Is_Not_Found() const { return code_ == Code::kNotFound; }
  bool Is_Name_Unreadable() const { return code_ == Code::kNameUnreadable; }
  bool Is_Not_Stored() const { return code_ == Code::kNotStored; }
  bool Is_IO_Error() const { return code_ == Code::kIOError; }
  bool Is_Corruption() const { return code_ == Code::kCorruption; }
  bool Is_Invalid_Argument() const { return code_ == Code::kInvalidArgument; }
  bool Is_Busy() const { return code_ == Code::kBusy; }
  bool Is_Refused() const { return code_ == Code::kRefused; }

  // The sentence alone ("" for success), as the log lines of a request quote it.
  const std::string& Text() const { return text_; }
  // "OK", or the kind and the sentence ("not stored: the sidecar ... could not be written").
  std::string To_String() const;

 private:
  Status(Code code, std::string text) : code_(code), text_(std::move(text)) {}

  Code code_ = Code::kOk;
  std::string text_;
};
