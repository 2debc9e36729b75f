#include "core/network_file.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ios>
#include <streambuf>
#include <system_error>
#include <utility>

namespace network_file {
namespace {

// The longest token a reader accepts; a %.18g double needs at most 25 characters.
constexpr std::size_t kMaxToken = 256;

// Room for a 64-bit integer (at most 20 characters) right-aligned in a field of up to 31.
constexpr int kIntField = 32;

// Writes `value` at `p`, right-aligned in `width` characters (width < kIntField); returns the end.
char* Put_Int(char* p, std::int64_t value, int width) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const int length = static_cast<int>(end - digits);
  for (int i = length; i < width; ++i) *p++ = ' ';
  std::memcpy(p, digits, static_cast<std::size_t>(length));
  return p + length;
}

int Report_Slot() {
  static const int slot = std::ios_base::xalloc();
  return slot;
}

bool Is_Space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool Is_Space_Byte(char c) { return Is_Space(static_cast<unsigned char>(c)); }

// The failures of taking a token, the same on both ways.
void Fail_Not_Good(std::istream& in, const char* what) {
  Read_Fail(in, std::string("expected ") + what +
                    (in.eof() ? ", but the file ends" : ", but the stream had already failed"));
}

void Fail_At_End(std::istream& in, const char* what) {
  Read_Fail(in, std::string("expected ") + what + ", but the file ends");
}

void Fail_Too_Long(std::istream& in, const char* what) {
  Read_Fail(in, std::string("expected ") + what + ", found a token of more than 256 characters");
}

// Takes the next token out of the stream into `token`, character by character; false (and failbit) at end of
// stream or for a token that is too long.
bool Read_Token(std::istream& in, std::string& token, const char* what) {
  token.clear();
  if (!in.good()) {
    Fail_Not_Good(in, what);
    return false;
  }
  std::streambuf* buffer = in.rdbuf();
  if (buffer == nullptr) {
    Read_Fail(in, std::string("expected ") + what + ", but there is nothing to read");
    return false;
  }
  using traits = std::streambuf::traits_type;
  int c = buffer->sgetc();
  while (c != traits::eof() && Is_Space(c)) c = buffer->snextc();
  while (c != traits::eof() && !Is_Space(c)) {
    if (token.size() == kMaxToken) {
      Fail_Too_Long(in, what);
      return false;
    }
    token.push_back(static_cast<char>(c));
    c = buffer->snextc();
  }
  if (c == traits::eof()) in.setstate(std::ios_base::eofbit);
  if (token.empty()) {
    Fail_At_End(in, what);
    return false;
  }
  return true;
}

std::string Printable(const char* begin, const char* end) {
  std::string shown;
  for (const char* p = begin; p != end; ++p) {
    unsigned char u = static_cast<unsigned char>(*p);
    if (u >= 32 && u < 127) {
      shown.push_back(*p);
    } else {
      static const char digits[] = "0123456789abcdef";
      shown += "\\x";
      shown.push_back(digits[u >> 4]);
      shown.push_back(digits[u & 15]);
    }
  }
  return shown;
}

std::from_chars_result From_Chars(const char* begin, const char* end, int& value) {
  return std::from_chars(begin, end, value);
}

std::from_chars_result From_Chars(const char* begin, const char* end, double& value) {
  return std::from_chars(begin, end, value, std::chars_format::general);
}

// Converts the whole token [begin, end) into `value`; on failure reports what was found and sets failbit,
// leaving `value` alone.
bool Convert(std::istream& in, const char* begin, const char* end, int& value, const char* what) {
  int parsed = 0;
  auto result = From_Chars(begin, end, parsed);
  if (result.ec == std::errc::result_out_of_range && result.ptr == end) {
    Read_Fail(in, std::string("expected ") + what + " (a 32-bit integer), found \"" + Printable(begin, end) +
                      "\", which is out of range");
    return false;
  }
  if (result.ec != std::errc() || result.ptr != end) {
    Read_Fail(in, std::string("expected ") + what + " (an integer), found \"" + Printable(begin, end) + "\"");
    return false;
  }
  value = parsed;
  return true;
}

bool Convert(std::istream& in, const char* begin, const char* end, double& value, const char* what) {
  double parsed = 0.0;
  auto result = From_Chars(begin, end, parsed);
  if (result.ec != std::errc() || result.ptr != end) {
    Read_Fail(in, std::string("expected ") + what + " (a number), found \"" + Printable(begin, end) + "\"");
    return false;
  }
  value = parsed;
  return true;
}

int Memory_Slot() {
  static const int slot = std::ios_base::xalloc();
  return slot;
}

// The buffer of `in` when it is a Memory_Stream's, else nullptr.
Memory_Buffer* Memory_Of(std::istream& in) {
  void* marked = in.pword(Memory_Slot());
  if (marked == nullptr || marked != static_cast<void*>(in.rdbuf())) return nullptr;
  return static_cast<Memory_Buffer*>(marked);
}

// One number token, converted where it lies in `memory`. It takes exactly the bytes Read_Token would take,
// sets the same state bits and reports the same failures. A token that std::from_chars takes whole, up to
// whitespace or the end, and that is not too long, is done at once; any other goes the slow way: find its
// end as Read_Token would, then convert it as a whole.
template <class Number>
bool Read_In_Place(std::istream& in, Memory_Buffer& memory, Number& value, const char* what) {
  if (!in.good()) {
    Fail_Not_Good(in, what);
    return false;
  }
  const char* p = memory.Next();
  const char* const end = memory.End();
  while (p != end && Is_Space_Byte(*p)) ++p;
  if (p == end) {
    memory.Move_To(p);
    in.setstate(std::ios_base::eofbit);
    Fail_At_End(in, what);
    return false;
  }
  const char* const start = p;
  Number parsed{};
  auto result = From_Chars(start, end, parsed);
  if (result.ec == std::errc() && (result.ptr == end || Is_Space_Byte(*result.ptr)) &&
      static_cast<std::size_t>(result.ptr - start) <= kMaxToken) {
    memory.Move_To(result.ptr);
    if (result.ptr == end) in.setstate(std::ios_base::eofbit);
    value = parsed;
    return true;
  }
  while (p != end && !Is_Space_Byte(*p)) {
    if (static_cast<std::size_t>(p - start) == kMaxToken) {
      memory.Move_To(p);
      Fail_Too_Long(in, what);
      return false;
    }
    ++p;
  }
  memory.Move_To(p);
  if (p == end) in.setstate(std::ios_base::eofbit);
  return Convert(in, start, p, value, what);
}

// One number token from `in`: in place when `memory` is its buffer, else character by character.
template <class Number>
bool Read_Number(std::istream& in, Memory_Buffer* memory, Number& value, const char* what) {
  if (memory != nullptr) return Read_In_Place(in, *memory, value, what);
  std::string token;
  if (!Read_Token(in, token, what)) return false;
  return Convert(in, token.data(), token.data() + token.size(), value, what);
}

}  // namespace

void Write_Int(std::ostream& out, std::int64_t value, int width) {
  char text[kIntField];
  if (width >= kIntField) {
    // A field wider than the buffer: the spaces go one by one before the number.
    char* end = Put_Int(text, value, 0);
    for (int i = static_cast<int>(end - text); i < width; ++i) out.put(' ');
    out.write(text, end - text);
    return;
  }
  char* end = Put_Int(text, value, width);
  out.write(text, end - text);
}

void Write_Double(std::ostream& out, double value, std::streamsize precision) {
  if (precision < 0) precision = 6;
  if (precision == 0) precision = 1;
  // A double has at most 767 significant decimal digits; more would only add zeros.
  precision = std::min<std::streamsize>(precision, 800);
  char text[1024];
  auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general,
                              static_cast<int>(precision));
  out.write(text, result.ptr - text);
}

void Write_Double(std::ostream& out, double value) { Write_Double(out, value, out.precision()); }

bool Read_Int(std::istream& in, int& value, const char* what) {
  return Read_Number(in, Memory_Of(in), value, what);
}

bool Read_Double(std::istream& in, double& value, const char* what) {
  return Read_Number(in, Memory_Of(in), value, what);
}

void Write_Weight_Record(std::ostream& out, int id, double weight, int in_id, int out_id) {
  // Three ids of at most 11 characters, a double of at most 25 (%.18g), three spaces and a line feed.
  char line[96];
  char* p = Put_Int(line, id, 4);
  *p++ = ' ';
  p = std::to_chars(p, line + sizeof line, weight, std::chars_format::general, kRecordPrecision).ptr;
  *p++ = ' ';
  p = Put_Int(p, in_id, 4);
  *p++ = ' ';
  p = Put_Int(p, out_id, 4);
  *p++ = '\n';
  out.precision(kRecordPrecision);
  out.write(line, p - line);
}

bool Read_Weight_Record(std::istream& in, int& id, double& weight) {
  int new_id = 0;
  double new_weight = 0.0;
  int in_id = 0;
  int out_id = 0;
  Memory_Buffer* memory = Memory_Of(in);
  if (!Read_Number(in, memory, new_id, "the link id") || !Read_Number(in, memory, new_weight, "the weight") ||
      !Read_Number(in, memory, in_id, "the link's in node id") ||
      !Read_Number(in, memory, out_id, "the link's out node id")) {
    return false;
  }
  id = new_id;
  weight = new_weight;
  return true;
}

void Read_Fail(std::istream& in, const std::string& reason) {
  void* slot = in.pword(Report_Slot());
  if (slot != nullptr) static_cast<Read_Report*>(slot)->Note(reason);
  in.setstate(std::ios_base::failbit);
}

std::int64_t Bytes_Left(std::istream& in) {
  if (in.fail()) return -1;
  if (in.eof()) return 0;
  std::streambuf* buffer = in.rdbuf();
  if (buffer == nullptr) return -1;
  std::streampos here = buffer->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  if (here == std::streampos(-1)) return -1;
  std::streampos end = buffer->pubseekoff(0, std::ios_base::end, std::ios_base::in);
  buffer->pubseekpos(here, std::ios_base::in);
  if (end == std::streampos(-1)) return -1;
  return static_cast<std::int64_t>(end - here);
}

std::string Read_Rest(std::istream& in) {
  std::string bytes;
  std::streambuf* buffer = in.rdbuf();
  if (buffer == nullptr) return bytes;
  const std::int64_t left = in.fail() ? -1 : Bytes_Left(in);
  if (left >= 0) {
    bytes.resize(static_cast<std::size_t>(left));
    std::streamsize got = left > 0 ? buffer->sgetn(bytes.data(), static_cast<std::streamsize>(left)) : 0;
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
  }
  char chunk[1 << 16];
  for (;;) {
    std::streamsize got = buffer->sgetn(chunk, sizeof chunk);
    if (got <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

Memory_Buffer::Memory_Buffer(std::string bytes) : bytes_(std::move(bytes)) {
  char* begin = bytes_.data();
  setg(begin, begin, begin + bytes_.size());
}

Memory_Buffer::pos_type Memory_Buffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                               std::ios_base::openmode which) {
  const pos_type failed(off_type(-1));
  if ((which & std::ios_base::in) == 0) return failed;
  off_type base = 0;
  if (direction == std::ios_base::cur) {
    base = gptr() - eback();
  } else if (direction == std::ios_base::end) {
    base = egptr() - eback();
  } else if (direction != std::ios_base::beg) {
    return failed;
  }
  const off_type size = egptr() - eback();
  if (offset < -base || offset > size - base) return failed;
  Move_To(eback() + base + offset);
  return pos_type(base + offset);
}

Memory_Buffer::pos_type Memory_Buffer::seekpos(pos_type position, std::ios_base::openmode which) {
  return seekoff(off_type(position), std::ios_base::beg, which);
}

Memory_Stream::Memory_Stream(std::string bytes) : std::istream(nullptr), buffer_(std::move(bytes)) {
  rdbuf(&buffer_);
  pword(Memory_Slot()) = &buffer_;
}

bool Is_Memory_Stream(std::istream& in) { return Memory_Of(in) != nullptr; }

Read_Report::Read_Report(std::istream& in) : stream(in), previous(in.pword(Report_Slot())) {
  stream.pword(Report_Slot()) = this;
}

Read_Report::~Read_Report() { stream.pword(Report_Slot()) = previous; }

void Read_Report::Note(const std::string& reason) {
  if (text.empty()) text = reason;
}

}  // namespace network_file
