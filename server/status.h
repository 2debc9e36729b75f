// Status: the result of a server operation that can fail: a code that callers tell apart and a sentence for
// the log. The codes are the kinds a caller must answer differently; the text says what went wrong.
// Outside error codes (the platform kit's status_t, errno) are translated once, where they are met.
//
//     Status s = store->Add(signature, text, &leaf);
//     if (s.IsVolumeRefused()) ...; else if (!s.ok()) Log_Line(s.ToString());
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
  };

  Status() = default;  // success

  static Status OK() { return Status(); }
  static Status VolumeRefused(std::string text) { return Status(Code::kVolumeRefused, std::move(text)); }
  static Status QueryNotStarted(std::string text) { return Status(Code::kQueryNotStarted, std::move(text)); }
  static Status NotFound(std::string text) { return Status(Code::kNotFound, std::move(text)); }
  static Status NameUnreadable(std::string text) { return Status(Code::kNameUnreadable, std::move(text)); }
  static Status NotStored(std::string text) { return Status(Code::kNotStored, std::move(text)); }
  static Status IOError(std::string text) { return Status(Code::kIOError, std::move(text)); }
  static Status Corruption(std::string text) { return Status(Code::kCorruption, std::move(text)); }
  static Status InvalidArgument(std::string text) { return Status(Code::kInvalidArgument, std::move(text)); }
  // The platform kit's `status` as a Status of `code` (REQUIRES: not kOk): ok for B_OK, otherwise
  // "<context>: <kit's text>".
  static Status FromKit(Code code, status_t status, const std::string& context);

  bool ok() const { return code_ == Code::kOk; }
  bool IsVolumeRefused() const { return code_ == Code::kVolumeRefused; }
  bool IsQueryNotStarted() const { return code_ == Code::kQueryNotStarted; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsNameUnreadable() const { return code_ == Code::kNameUnreadable; }
  bool IsNotStored() const { return code_ == Code::kNotStored; }
  bool IsIOError() const { return code_ == Code::kIOError; }
  bool IsCorruption() const { return code_ == Code::kCorruption; }
  bool IsInvalidArgument() const { return code_ == Code::kInvalidArgument; }

  Code code() const { return code_; }
  // The sentence alone ("" for success), as the log lines of a request quote it.
  const std::string& text() const { return text_; }
  // "OK", or the kind and the sentence ("not stored: the sidecar ... could not be written").
  std::string ToString() const;

 private:
  Status(Code code, std::string text) : code_(code), text_(std::move(text)) {}

  Code code_ = Code::kOk;
  std::string text_;
};
