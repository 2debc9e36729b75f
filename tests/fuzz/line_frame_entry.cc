// Fuzz entry: bytes read from a direct line, taken apart as a frame (platform/line_format.h), then checked and
// decoded by the platform's codec (platform/message_codec.h).
#include <cstring>
#include <string>
#include <string_view>

#include "platform/line_format.h"
#include "platform/message.h"
#include "platform/message_codec.h"
#include "tests/fuzz/decode_check.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_entries.h"

namespace fuzz {

int Line_Frame(const uint8_t* data, size_t size) {
  if (size < kLineHeaderSize) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t body_size = 0;
  std::string why;
  if (read_line_header(bytes, &body_size, &why) != B_OK) {
    FUZZ_CHECK(!why.empty(), "a refused header must say why");
    return 0;
  }
  FUZZ_CHECK(body_size <= kMaxLineBodySize, "an accepted header's body fits the line");
  // The rest is parsed as the body whatever the header claims, so that mutations of the body are not lost
  // to a size that no longer matches.
  const std::string_view body(bytes + kLineHeaderSize, size - kLineHeaderSize);
  WireMessage wire;
  why.clear();
  if (parse_line_body(body, &wire, &why) != B_OK) {
    FUZZ_CHECK(!why.empty(), "a refused body must say why");
    return 0;
  }
  std::string frame;
  FUZZ_CHECK(encode_line_frame(wire, &frame) == B_OK, "a parsed body encodes");
  FUZZ_CHECK(frame.size() == size && std::string_view(frame).substr(kLineHeaderSize) == body,
             "a parsed body encodes to the same bytes");

  BMessage message(0x12345678);
  if (!Decodes_As_Checked(wire, &message)) return 0;
  const WireMessage again = encode_wire_message(message);
  FUZZ_CHECK(again == wire, "re-encoding gives the wire form back");
  frame.clear();
  FUZZ_CHECK(encode_line_frame(again, &frame) == B_OK && std::string_view(frame).substr(kLineHeaderSize) == body,
             "a decoded message goes back on the line as the same body");

  // The moving decode, as the line uses it, gives the same message.
  BMessage moved;
  FUZZ_CHECK(decode_wire_message(std::move(wire), &moved) == B_OK, "the moving decode refuses what the copy took");
  FUZZ_CHECK(encode_wire_message(moved) == again, "the moving decode gives the same message");
  return 0;
}

}  // namespace fuzz
