// Decodes_As_Checked: what every fuzz entry that decodes a wire message requires of the codec.
#pragma once

#include <string>

#include "platform/message.h"
#include "platform/message_codec.h"
#include "tests/fuzz/fuzz_check.h"

namespace fuzz {

// Checks and decodes `wire` into *message: the check and the decode must agree, and a refusal must say why
// and leave *message as it was. True when the message was decoded. REQUIRES: *message is empty.
inline bool Decodes_As_Checked(const WireMessage& wire, BMessage* message) {
  const uint32 before = message->what;
  std::string why;
  const status_t checked = check_wire_message(wire, &why);
  const status_t decoded = decode_wire_message(wire, message, &why);
  FUZZ_CHECK(checked == decoded, "check and decode disagree");
  if (decoded == B_OK) return true;
  FUZZ_CHECK(!why.empty(), "a refused message must say why");
  FUZZ_CHECK(message->what == before && message->IsEmpty(), "a refused message must leave the target alone");
  return false;
}

}  // namespace fuzz
