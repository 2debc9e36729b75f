/*
 * Turns a message into one contiguous frame and back. Encoding walks the fields twice, first to
 * measure the body and then to write it, so an oversized message is refused before a byte is
 * appended. Decoding treats each length it reads as a claim to be checked against the bytes at
 * hand: LineFrameReader gathers the header, read_line_header bounds the body, and Finish hands the
 * complete body to parse_line_body. Each Took must report bytes written at the latest Space,
 * because both work from the same counters.
 */
#include "platform/line_format.h"

#include <algorithm>
#include <cstring>

namespace {

// Copies the word as it lies in memory, which gives the host byte order that BodyReader::Word
// reads back; the two must change together.
void Put_Word(std::string* out, uint32 word) { out->append(reinterpret_cast<const char*>(&word), sizeof word); }

// Reads bounded pieces of a body from its start; every read says whether the body still held them.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : body_(body) {}
  bool Word(uint32* word) {
    // at_ never passes body_.size(), so the subtraction cannot wrap. A refused read leaves at_
    // where it was.
    if (body_.size() - at_ < sizeof *word) return false;
    std::memcpy(word, body_.data() + at_, sizeof *word);
    at_ += sizeof *word;
    return true;
  }
  bool Bytes(uint32 size, std::string* bytes) {
    if (body_.size() - at_ < size) return false;
    bytes->assign(body_.data() + at_, size);
    at_ += size;
    return true;
  }
  size_t Left() const { return body_.size() - at_; }

 private:
  std::string_view body_;
  size_t at_ = 0;
};

// The body's first room; it doubles as the bytes come, up to the body's length.
constexpr size_t kFirstBodyRoom = 64 * 1024;

}  // namespace

status_t encode_line_frame(const WireMessage& wire, std::string* out) {
  // 8 covers the what-code and field count, 12 a field's three words, 4 an item's size word. One
  // field "a" with a 4-byte item gives 8 + 13 + 8 = 29, so the whole frame takes 37 bytes.
  size_t body = 8;
  for (const WireField& field : wire.fields) {
    body += 12 + field.name.size();
    for (const std::string& item : field.items) body += 4 + item.size();
  }
  if (body > kMaxLineBodySize) return B_MESSAGE_TOO_LARGE;
  out->reserve(out->size() + kLineHeaderSize + body);
  Put_Word(out, kLineMagic);
  Put_Word(out, uint32(body));
  Put_Word(out, wire.what);
  Put_Word(out, uint32(wire.fields.size()));
  for (const WireField& field : wire.fields) {
    Put_Word(out, uint32(field.name.size()));
    out->append(field.name);
    Put_Word(out, field.type);
    Put_Word(out, uint32(field.items.size()));
    for (const std::string& item : field.items) {
      Put_Word(out, uint32(item.size()));
      out->append(item);
    }
  }
  return B_OK;
}

status_t read_line_header(const char* header, size_t* body_size, std::string* why) {
  uint32 magic = 0;
  uint32 size = 0;
  // Copied out rather than read through a cast pointer, since a char buffer need not be aligned
  // for 32-bit words.
  std::memcpy(&magic, header, 4);
  std::memcpy(&size, header + 4, 4);
  if (magic != kLineMagic) {
    if (why != nullptr) *why = "the frame does not start with the line's mark";
    return B_BAD_VALUE;
  }
  if (size > kMaxLineBodySize) {
    if (why != nullptr) *why = "a frame of " + std::to_string(size) + " bytes is longer than the line allows";
    return B_BAD_VALUE;
  }
  *body_size = size;
  return B_OK;
}

status_t parse_line_body(std::string_view body, WireMessage* wire, std::string* why) {
  auto fail = [why](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return B_BAD_VALUE;
  };
  BodyReader reader(body);
  // Filled in place of *wire, so a body refused halfway leaves the caller's message untouched.
  WireMessage parsed;
  uint32 field_count = 0;
  if (!reader.Word(&parsed.what) || !reader.Word(&field_count)) return fail("the frame is too short for its what-code");
  // Each field takes at least 12 bytes: a count beyond what is left is refused before anything is reserved.
  if (field_count > reader.Left() / 12) return fail("the frame's field count runs past its end");
  parsed.fields.reserve(field_count);
  for (uint32 f = 0; f < field_count; ++f) {
    WireField field;
    uint32 name_size = 0;
    uint32 item_count = 0;
    if (!reader.Word(&name_size) || !reader.Bytes(name_size, &field.name) || !reader.Word(&field.type) ||
        !reader.Word(&item_count)) {
      return fail("field " + std::to_string(f) + " runs past the frame's end");
    }
    // A bus string cannot hold a NUL, and a message would keep only the name's part before it.
    if (field.name.find('\0') != std::string::npos) {
      return fail("the name of field " + std::to_string(f) + " holds a NUL byte");
    }
    // Each item takes at least its 4-byte size word, so 10 bytes left allow at most 2 items.
    // Without this test a tiny frame could make the resize below allocate for billions of items.
    if (item_count > reader.Left() / 4) return fail("the item count of field " + std::to_string(f) + " runs past the frame's end");
    field.items.resize(item_count);
    for (std::string& item : field.items) {
      uint32 size = 0;
      if (!reader.Word(&size) || !reader.Bytes(size, &item)) {
        return fail("an item of field " + std::to_string(f) + " runs past the frame's end");
      }
    }
    parsed.fields.push_back(std::move(field));
  }
  if (reader.Left() != 0) return fail(std::to_string(reader.Left()) + " bytes follow the frame's last field");
  *wire = std::move(parsed);
  return B_OK;
}

char* LineFrameReader::Space(size_t* room) {
  if (!HeaderIn()) {
    *room = kLineHeaderSize - header_have_;
    return header_ + header_have_;
  }
  // Grows only when the room made so far is full. A 200 KiB body gets 64, then 128, then 200 KiB;
  // a resize may move the buffer, so a pointer from an earlier Space is then stale.
  if (body_have_ == body_.size()) {
    body_.resize(std::min(body_size_, std::max(kFirstBodyRoom, 2 * body_.size())));
  }
  *room = body_.size() - body_have_;
  return body_.data() + body_have_;
}

LineFrameReader::Step LineFrameReader::Took(size_t size, WireMessage* wire, std::string* why) {
  if (!HeaderIn()) {
    header_have_ += size;
    if (!HeaderIn()) return Step::kMore;
    if (read_line_header(header_, &body_size_, why) != B_OK) return Step::kBad;
  } else {
    body_have_ += size;
  }
  // A header that claims an empty body is complete at once, and parse_line_body then refuses it
  // for lacking its first two words.
  return body_have_ == body_size_ ? Finish(wire, why) : Step::kMore;
}

// Ends the reader's life: the buffer is given up but the counters stay, so Received() still tells
// the frame's size while Space() has no valid room to offer.
LineFrameReader::Step LineFrameReader::Finish(WireMessage* wire, std::string* why) {
  const status_t parsed = parse_line_body(std::string_view(body_.data(), body_size_), wire, why);
  body_ = std::string();  // the parsed items hold their own copies
  return parsed == B_OK ? Step::kFrame : Step::kBad;
}
