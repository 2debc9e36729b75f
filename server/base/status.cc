/*
 * Builds a Status from a platform status_t and turns a Status into log text, finding the kind's
 * name by using the code as an index.
 */
#include "server/base/status.h"

#include <iterator>

#include "platform/errors.h"

namespace {

// How To_String names each code, in the order of Status::Code.
constexpr const char* kKinds[] = {
    "OK", "volume refused", "query not started", "not found", "name unreadable", "not stored", "I/O error",
    "corruption", "invalid argument", "busy", "refused",
};
// Compares the counts only, taking kRefused as the last code; the order of the names must be kept
// by hand.
static_assert(std::size(kKinds) == size_t(Status::Code::kRefused) + 1, "one name per code");

}  // namespace

Status Status::From_Kit(Code code, status_t status, const std::string& context) {
  if (status == B_OK) return Status();
  return Status(code, context + ": " + strerror_status(status));
}

std::string Status::To_String() const {
  const std::string kind = kKinds[size_t(code_)];
  return Ok() || text_.empty() ? kind : kind + ": " + text_;
}
