// The format of a direct line (platform/direct_line.h): the bytes both ends write and read.
//
// A line is a stream socket between two processes of one machine. Each message on it is one frame: an
// 8-byte header, kLineMagic then the length of the body, both as 32-bit words in host byte order, and the
// body:
//   what                 u32
//   field count          u32
//   per field: name length u32, name bytes, type code u32, item count u32,
//              per item: size u32, bytes
// These are the what-code, fields and items of the bus's "ua(suaay)" body in the same order, and a decoded
// body must meet the same rules as a message from the bus (platform/message_codec.h). The functions are
// pure and thread-safe; a LineFrameReader belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/message_codec.h"
#include "platform/support_defs.h"

inline constexpr uint32 kLineMagic = four_cc("CFLN");
inline constexpr size_t kLineHeaderSize = 8;
// A body longer than this is refused by both ends: the bus's message size limit, and room for the counts.
inline constexpr size_t kMaxLineBodySize = kMaxWireArraySize + (size_t{1} << 20);

// Appends the frame of `wire` (header and body) to *out. B_MESSAGE_TOO_LARGE (nothing appended) when the body
// would be longer than kMaxLineBodySize.
status_t encode_line_frame(const WireMessage& wire, std::string* out);

// Reads a frame header: B_OK and *body_size, or B_BAD_VALUE with *why when the magic is wrong or the body
// is too long. REQUIRES: `header` holds kLineHeaderSize bytes.
status_t read_line_header(const char* header, size_t* body_size, std::string* why = nullptr);

// Parses a body into *wire: B_BAD_VALUE with *why when a count or size runs past the body's end or bytes
// are left over. The items are not checked here (check_wire_message does that).
status_t parse_line_body(std::string_view body, WireMessage* wire, std::string* why = nullptr);

// LineFrameReader: one frame taken in as its bytes arrive, in pieces of any size, the way the receiving end of
// a line reads it (BDirectLine::Receive). It never asks for a byte past the frame's end, so what follows the
// frame stays unread for the next one; and the body's buffer grows with the bytes that came, not with the
// length the header claims.
class LineFrameReader {
 public:
  enum class Step {
    kMore,   // the frame needs more bytes
    kFrame,  // the frame is whole and parsed
    kBad,    // the bytes are not a frame; nothing after them can be read
  };

  // Where the next bytes go, and in *room how many may go there: never more than the frame still needs, and
  // at least 1 until the frame is whole or refused. REQUIRES: the last Took gave kMore (or none was made).
  char* Space(size_t* room);
  // Tells that `size` bytes were written at Space(), 0 < size <= its room. kFrame: *wire holds the frame's
  // parsed body (its items not yet checked: check_wire_message), and the reader is done; kBad: *why says
  // what is wrong (read_line_header, parse_line_body).
  Step Took(size_t size, WireMessage* wire, std::string* why = nullptr);

  // Whether part of the frame has come.
  bool Started() const { return header_have_ > 0; }
  // Whether the whole header has come, and then the body's length it gives.
  bool HeaderIn() const { return header_have_ == kLineHeaderSize; }
  size_t BodySize() const { return body_size_; }
  // The bytes of the frame that have come, header included.
  size_t Received() const { return header_have_ + body_have_; }

 private:
  Step Finish(WireMessage* wire, std::string* why);

  char header_[kLineHeaderSize] = {};
  size_t header_have_ = 0;
  size_t body_size_ = 0;
  std::string body_;  // body_.size() is the room made so far
  size_t body_have_ = 0;
};
