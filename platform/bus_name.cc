/*
 * Builds a bus name by walking the signature byte by byte and escaping whatever is not an ASCII
 * letter or digit. Each refusal goes through one lambda that pairs the status with an optional
 * sentence.
 */
#include "platform/bus_name.h"

#include <cstring>

namespace {

bool IsAsciiAlphanumeric(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

status_t bus_name_for_signature(const char* signature, std::string* name, std::string* why) {
  auto refuse = [why](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return B_BAD_SIGNATURE;
  };
  if (signature == nullptr || signature[0] == '\0') return refuse("an application signature must not be empty");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string result = kBusNamePrefix;
  for (const char* p = signature; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (IsAsciiAlphanumeric(c)) {
      result += static_cast<char>(c);
    } else {
      // The underscore is escaped as well ("_5f"), so a '_' after the prefix always starts an
      // escape and two signatures cannot share a name.
      result += '_';
      result += kHex[c >> 4];
      result += kHex[c & 0xF];
    }
  }
  if (result.size() > kMaxBusNameLength) {
    return refuse("the application signature \"" + std::string(signature) + "\" is too long: its bus name would have " +
                  std::to_string(result.size()) + " characters, more than the bus allows (" +
                  std::to_string(kMaxBusNameLength) + ")");
  }
  if (name != nullptr) *name = std::move(result);
  return B_OK;
}
