// Fuzz entry: the bytes a server's end of a direct line receives, read frame after frame the way
// BDirectLine::Receive reads them (platform/line_format.h's LineFrameReader, then the codec), in pieces as a
// socket might deliver them, and held against one-shot reads of the same bytes.
#include <algorithm>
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

namespace {

// The sizes of the pieces the bytes come in: from 1 up to a bound the schedule byte picks, varied by a
// small generator that the same byte seeds, so that an input always reads the same way.
class Pieces {
 public:
  explicit Pieces(uint8_t schedule)
      : bound_(kBounds[schedule % (sizeof kBounds / sizeof kBounds[0])]), state_(schedule | 1u) {}
  size_t Next() {
    state_ = state_ * 1103515245u + 12345u;
    return 1 + (state_ >> 8) % bound_;
  }

 private:
  static constexpr size_t kBounds[] = {1, 2, 3, 5, 8, 9, 13, 64, 4096, size_t{1} << 30};
  const size_t bound_;
  uint32_t state_;
};

}  // namespace

int Line_Stream(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Pieces pieces(data[0]);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t at = 0;
  while (at < stream.size()) {
    const size_t start = at;
    const std::string_view rest = stream.substr(start);
    LineFrameReader reader;
    LineFrameReader::Step step = LineFrameReader::Step::kMore;
    WireMessage wire;
    std::string why;
    while (step == LineFrameReader::Step::kMore && at < stream.size()) {
      size_t room = 0;
      char* space = reader.Space(&room);
      const size_t needed = reader.HeaderIn() ? kLineHeaderSize + reader.BodySize() - reader.Received()
                                              : kLineHeaderSize - reader.Received();
      FUZZ_CHECK(room > 0 && room <= needed, "the reader asks for bytes of its frame only, and for some");
      const size_t piece = std::min({room, pieces.Next(), stream.size() - at});
      std::memcpy(space, stream.data() + at, piece);
      at += piece;
      step = reader.Took(piece, &wire, &why);
      FUZZ_CHECK(reader.Received() == at - start, "the reader counts what it took");
    }

    // The same bytes read at once: the header, then the body it announces.
    size_t body_size = 0;
    std::string whole_why;
    const bool header_in = rest.size() >= kLineHeaderSize;
    const bool header_ok = header_in && read_line_header(rest.data(), &body_size, &whole_why) == B_OK;
    if (step == LineFrameReader::Step::kMore) {
      // The bytes ended inside the frame: a line ending here is refused (BDirectLine::Receive).
      FUZZ_CHECK(reader.Started() && reader.HeaderIn() == header_in, "a frame cut short is seen as begun");
      FUZZ_CHECK(!header_in || (header_ok && rest.size() < kLineHeaderSize + body_size),
                 "the reader waits only for a frame the bytes do not hold whole");
      return 0;
    }
    if (step == LineFrameReader::Step::kBad) {
      FUZZ_CHECK(!why.empty(), "a refused frame must say why");
      if (!header_ok) {
        FUZZ_CHECK(header_in && reader.Received() == kLineHeaderSize, "a bad header is refused as it is read");
      } else {
        WireMessage whole;
        FUZZ_CHECK(reader.Received() == kLineHeaderSize + body_size &&
                       parse_line_body(rest.substr(kLineHeaderSize, body_size), &whole) != B_OK,
                   "a body refused in pieces is refused whole");
      }
      return 0;  // the line is shut down: nothing after the bad bytes is read
    }
    FUZZ_CHECK(header_ok && reader.Received() == kLineHeaderSize + body_size, "a frame is its header's length");
    WireMessage whole;
    FUZZ_CHECK(parse_line_body(rest.substr(kLineHeaderSize, body_size), &whole) == B_OK && whole == wire,
               "a frame read in pieces is the frame read whole");

    // Decoded as the line decodes it: a message that breaks the rules ends the line too.
    BMessage message(0x12345678);
    if (!Decodes_As_Checked(wire, &message)) return 0;
    BMessage moved;
    FUZZ_CHECK(decode_wire_message(std::move(wire), &moved) == B_OK, "the moving decode refuses what the copy took");
    FUZZ_CHECK(encode_wire_message(moved) == encode_wire_message(message), "the moving decode gives the same message");
  }
  return 0;
}

}  // namespace fuzz
