#include "platform/line_format.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

std::string Word(uint32 word) { return std::string(reinterpret_cast<const char*>(&word), sizeof word); }

// Fields of several shapes: empty items, bytes that look like a header, one field of many items.
WireMessage Sample() {
  WireMessage wire;
  wire.what = four_cc("thnk");
  wire.fields.push_back({"signature_app", B_STRING_TYPE, {std::string("app\0", 4)}});
  wire.fields.push_back({"input_values", B_DOUBLE_TYPE, {std::string(24, '\x3f'), ""}});
  wire.fields.push_back({"raw", B_RAW_TYPE, {"", Word(kLineMagic) + Word(0xffffffff), std::string("\0\0", 2)}});
  WireField many{"generation", B_INT32_TYPE, {}};
  for (int32 i = 0; i < 1000; ++i) many.items.push_back(Word(uint32(i)));
  wire.fields.push_back(std::move(many));
  return wire;
}

std::string Frame(const WireMessage& wire) {
  std::string frame;
  EXPECT_EQ(encode_line_frame(wire, &frame), B_OK);
  return frame;
}

std::string_view Body(const std::string& frame) { return std::string_view(frame).substr(kLineHeaderSize); }

// Reads a whole frame as the line does: header, then a body that must be all the bytes that follow it.
status_t ReadFrame(std::string_view frame, WireMessage* wire, std::string* why) {
  size_t body_size = 0;
  if (read_line_header(frame.data(), &body_size, why) != B_OK) return B_BAD_VALUE;
  if (body_size != frame.size() - kLineHeaderSize) {
    *why = "the header's size is not the body's";
    return B_BAD_VALUE;
  }
  return parse_line_body(frame.substr(kLineHeaderSize), wire, why);
}

TEST(LineFormatTest, EncodedFramesParseBackToTheSameMessage) {
  WireMessage empty;
  WireMessage no_fields;
  no_fields.what = 0xffffffff;
  for (const WireMessage& wire : {empty, no_fields, Sample()}) {
    std::string frame = "kept";
    ASSERT_EQ(encode_line_frame(wire, &frame), B_OK);
    ASSERT_EQ(frame.substr(0, 4), "kept");  // appended, not replaced
    frame.erase(0, 4);
    WireMessage parsed;
    parsed.what = 7;
    parsed.fields.push_back({"stale", B_RAW_TYPE, {""}});
    std::string why;
    ASSERT_EQ(ReadFrame(frame, &parsed, &why), B_OK) << why;
    EXPECT_TRUE(parsed == wire);
  }
}

TEST(LineFormatTest, HeaderRefusesAWrongMarkAndAnOverlongBody) {
  struct Case {
    const char* label;
    uint32 magic;
    uint64 size;
    bool accepted;
  };
  const Case cases[] = {
      {"empty body", kLineMagic, 0, true},
      {"longest body", kLineMagic, kMaxLineBodySize, true},
      {"one byte too long", kLineMagic, kMaxLineBodySize + 1, false},
      {"largest count", kLineMagic, 0xffffffff, false},
      {"bus byte order", __builtin_bswap32(kLineMagic), 16, false},
      {"zero mark", 0, 16, false},
  };
  for (const Case& c : cases) {
    const std::string header = Word(c.magic) + Word(uint32(c.size));
    size_t body_size = 12345;
    std::string why;
    const status_t status = read_line_header(header.data(), &body_size, &why);
    EXPECT_EQ(status, c.accepted ? B_OK : B_BAD_VALUE) << c.label;
    if (c.accepted) {
      EXPECT_EQ(body_size, c.size) << c.label;
    } else {
      EXPECT_FALSE(why.empty()) << c.label;
      EXPECT_EQ(body_size, 12345u) << c.label;
    }
  }
}

// A body cut anywhere short of its end runs out inside some count or item, and is refused.
TEST(LineFormatTest, EveryTruncationOfABodyIsRefused) {
  const std::string frame = Frame(Sample());
  const std::string_view body = Body(frame);
  for (size_t size = 0; size < body.size(); ++size) {
    WireMessage parsed;
    std::string why;
    ASSERT_EQ(parse_line_body(body.substr(0, size), &parsed, &why), B_BAD_VALUE) << "cut at " << size;
    EXPECT_FALSE(why.empty()) << "cut at " << size;
  }
}

TEST(LineFormatTest, BytesAfterTheLastFieldAreRefused) {
  for (const std::string& extra : {std::string(1, '\0'), Word(0), std::string(100, 'x')}) {
    const std::string body = std::string(Body(Frame(Sample()))) + extra;
    WireMessage parsed;
    std::string why;
    EXPECT_EQ(parse_line_body(body, &parsed, &why), B_BAD_VALUE) << extra.size() << " extra bytes";
    EXPECT_NE(why.find(std::to_string(extra.size())), std::string::npos) << why;
  }
}

// Counts and sizes far beyond a small body: each is refused before anything of that size is reserved (a
// vector of 2^32 fields or items would not fit in memory, so a missing check throws here).
TEST(LineFormatTest, CountsAndSizesBeyondTheBodyAreRefused) {
  const std::string what = Word(four_cc("thnk"));
  const std::string field_head = Word(4) + "name" + Word(B_RAW_TYPE);
  struct Case {
    const char* label;
    std::string body;
  };
  const Case cases[] = {
      {"field count", what + Word(0xffffffff)},
      {"field count one too many", what + Word(2) + field_head + Word(0)},
      {"name length", what + Word(1) + Word(0xffffffff) + "name"},
      {"item count", what + Word(1) + field_head + Word(0xffffffff)},
      {"item count one too many", what + Word(1) + field_head + Word(2) + Word(0)},
      {"item size", what + Word(1) + field_head + Word(1) + Word(0xffffffff) + "data"},
      {"item size one too many", what + Word(1) + field_head + Word(1) + Word(5) + "data"},
  };
  for (const Case& c : cases) {
    WireMessage parsed;
    std::string why;
    status_t status = B_ERROR;
    EXPECT_NO_THROW(status = parse_line_body(c.body, &parsed, &why)) << c.label;
    EXPECT_EQ(status, B_BAD_VALUE) << c.label;
    EXPECT_FALSE(why.empty()) << c.label;
  }
}

// A bus string cannot hold a NUL; a message would keep only the part of the name before it, so "x\0a" and
// "x\0b" would become one field.
TEST(LineFormatTest, ANameHoldingANulIsRefused) {
  for (const std::string& name : {std::string("x\0a", 3), std::string("\0", 1), std::string("x\0", 2)}) {
    WireMessage wire;
    wire.fields.push_back({name, B_RAW_TYPE, {""}});
    WireMessage parsed;
    std::string why;
    EXPECT_EQ(parse_line_body(Body(Frame(wire)), &parsed, &why), B_BAD_VALUE) << name.size() << "-byte name";
    EXPECT_FALSE(why.empty());
  }
}

// Flipping bits anywhere in a valid frame gives a frame that is refused with a reason or one that parses;
// a frame that parses is exactly the encoding of what it parsed to.
TEST(LineFormatTest, FlippedBytesAreRefusedOrParseToWhatEncodesBackToThem) {
  WireMessage wire = Sample();
  wire.fields.back().items.resize(3);
  const std::string frame = Frame(wire);
  const unsigned char masks[] = {0x01, 0x04, 0x80, 0xff};
  for (size_t at = 0; at < frame.size(); ++at) {
    for (unsigned char mask : masks) {
      std::string flipped = frame;
      flipped[at] = char(flipped[at] ^ mask);
      WireMessage parsed;
      std::string why;
      const status_t status = ReadFrame(flipped, &parsed, &why);
      if (status == B_OK) {
        EXPECT_EQ(Frame(parsed), flipped) << "byte " << at << " ^ " << int(mask);
      } else {
        EXPECT_EQ(status, B_BAD_VALUE);
        EXPECT_FALSE(why.empty()) << "byte " << at << " ^ " << int(mask);
      }
      if (at < 4) {
        EXPECT_NE(status, B_OK) << "a flipped mark, byte " << at;
      }
      if (at >= 8 && at < 12) {
        EXPECT_EQ(status, B_OK) << "a flipped what-code, byte " << at;
      }
    }
  }
}

// One item one byte past the limit: about 65 MiB, held once by the message (the frame is never built).
TEST(LineFormatTest, ABodyPastTheLimitIsNotEncoded) {
  WireMessage wire;
  const size_t fixed = 8 + 12 + 1 + 4;  // what, count; name length, type, item count; "x"; item size
  wire.fields.push_back({"x", B_RAW_TYPE, {std::string(kMaxLineBodySize - fixed + 1, '\0')}});
  std::string frame = "kept";
  EXPECT_EQ(encode_line_frame(wire, &frame), B_MESSAGE_TOO_LARGE);
  EXPECT_EQ(frame, "kept");
}

// Feeds `bytes` to a frame reader in pieces of at most `piece` bytes, as a socket might deliver them; the
// step it ended on, and how many bytes it took. The reader must never ask for more than is left of its frame.
struct Fed {
  LineFrameReader::Step step = LineFrameReader::Step::kMore;
  size_t taken = 0;
  WireMessage wire;
  std::string why;
};
Fed Feed(LineFrameReader* reader, std::string_view bytes, size_t piece) {
  Fed fed;
  while (fed.step == LineFrameReader::Step::kMore && fed.taken < bytes.size()) {
    size_t room = 0;
    char* space = reader->Space(&room);
    EXPECT_GT(room, 0u);
    const size_t size = std::min({room, piece, bytes.size() - fed.taken});
    std::memcpy(space, bytes.data() + fed.taken, size);
    fed.taken += size;
    fed.step = reader->Took(size, &fed.wire, &fed.why);
  }
  return fed;
}

// However the bytes of a frame are cut, the reader gives the frame whole and takes none of what follows it.
TEST(LineFrameReaderTest, AFrameInPiecesOfAnySizeIsTakenWholeAndNoByteBeyondIt) {
  const std::string frame = Frame(Sample());
  const std::string next = Frame(WireMessage{});
  for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, size_t{4096}, frame.size()}) {
    LineFrameReader reader;
    EXPECT_FALSE(reader.Started());
    const Fed fed = Feed(&reader, frame + next, piece);
    ASSERT_EQ(fed.step, LineFrameReader::Step::kFrame) << "pieces of " << piece << ": " << fed.why;
    EXPECT_EQ(fed.taken, frame.size()) << "pieces of " << piece;
    EXPECT_EQ(reader.Received(), frame.size());
    EXPECT_TRUE(fed.wire == Sample()) << "pieces of " << piece;
  }
}

// A frame cut short is still wanted, and tells how much of it came; a bad header or body is refused as the
// one-shot reads refuse it.
TEST(LineFrameReaderTest, ACutFrameWaitsAndABadOneIsRefusedWithTheReason) {
  const std::string frame = Frame(Sample());
  struct Case {
    const char* label;
    std::string bytes;
    LineFrameReader::Step step;
    bool header_in;
  };
  const Case cases[] = {
      {"3 bytes of the header", frame.substr(0, 3), LineFrameReader::Step::kMore, false},
      {"the header alone", frame.substr(0, kLineHeaderSize), LineFrameReader::Step::kMore, true},
      {"all but the last byte", frame.substr(0, frame.size() - 1), LineFrameReader::Step::kMore, true},
      {"a wrong mark", "GARBAGE!" + frame, LineFrameReader::Step::kBad, true},
      {"a body too long", Word(kLineMagic) + Word(uint32(kMaxLineBodySize + 1)), LineFrameReader::Step::kBad, true},
      {"an empty body", Word(kLineMagic) + Word(0) + frame, LineFrameReader::Step::kBad, true},
      {"a count past the body", Word(kLineMagic) + Word(8) + Word(0) + Word(5), LineFrameReader::Step::kBad, true},
  };
  for (const Case& c : cases) {
    LineFrameReader reader;
    const Fed fed = Feed(&reader, c.bytes, 5);
    EXPECT_EQ(fed.step, c.step) << c.label;
    EXPECT_TRUE(reader.Started()) << c.label;
    EXPECT_EQ(reader.HeaderIn(), c.header_in) << c.label;
    EXPECT_EQ(fed.why.empty(), c.step != LineFrameReader::Step::kBad) << c.label << ": " << fed.why;
    if (c.step == LineFrameReader::Step::kMore) {
      EXPECT_EQ(reader.Received(), c.bytes.size()) << c.label;
    }
  }
}

// A header that claims the longest body makes room only as the body's bytes come.
TEST(LineFrameReaderTest, RoomForTheBodyGrowsWithWhatCameNotWithWhatTheHeaderClaims) {
  LineFrameReader reader;
  const std::string header = Word(kLineMagic) + Word(uint32(kMaxLineBodySize));
  ASSERT_EQ(Feed(&reader, header, header.size()).step, LineFrameReader::Step::kMore);
  EXPECT_EQ(reader.BodySize(), kMaxLineBodySize);
  size_t room = 0;
  reader.Space(&room);
  EXPECT_LE(room, size_t{64} << 10);
  const std::string some(size_t{1} << 20, 'x');
  ASSERT_EQ(Feed(&reader, some, some.size()).step, LineFrameReader::Step::kMore);
  reader.Space(&room);
  EXPECT_LE(room, size_t{2} << 20) << "about as much room again as came, not the 65 MiB claimed";
  EXPECT_EQ(reader.Received(), kLineHeaderSize + some.size());
}

}  // namespace
