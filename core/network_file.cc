#include "core/network_file.h"

#include <algorithm>
#include <charconv>
#include <ios>
#include <streambuf>
#include <system_error>

namespace network_file {
namespace {

// The longest token a reader accepts; a %.18g double needs at most 25 characters.
constexpr std::size_t kMaxToken = 256;

int Report_Slot() {
  static const int slot = std::ios_base::xalloc();
  return slot;
}

bool Is_Space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Takes the next token out of the stream into `token`; false (and failbit) at end of stream or for a token
// that is too long.
bool Read_Token(std::istream& in, std::string& token, const char* what) {
  token.clear();
  if (!in.good()) {
    Read_Fail(in, std::string("expected ") + what +
                      (in.eof() ? ", but the file ends" : ", but the stream had already failed"));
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
      Read_Fail(in, std::string("expected ") + what + ", found a token of more than 256 characters");
      return false;
    }
    token.push_back(static_cast<char>(c));
    c = buffer->snextc();
  }
  if (c == traits::eof()) in.setstate(std::ios_base::eofbit);
  if (token.empty()) {
    Read_Fail(in, std::string("expected ") + what + ", but the file ends");
    return false;
  }
  return true;
}

std::string Printable(const std::string& token) {
  std::string shown;
  for (char c : token) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 32 && u < 127) {
      shown.push_back(c);
    } else {
      static const char digits[] = "0123456789abcdef";
      shown += "\\x";
      shown.push_back(digits[u >> 4]);
      shown.push_back(digits[u & 15]);
    }
  }
  return shown;
}

}  // namespace

void Write_Int(std::ostream& out, std::int64_t value, int width) {
  char text[32];
  auto result = std::to_chars(text, text + sizeof text, value);
  int length = static_cast<int>(result.ptr - text);
  for (int i = length; i < width; ++i) out.put(' ');
  out.write(text, length);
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
  std::string token;
  if (!Read_Token(in, token, what)) return false;
  int parsed = 0;
  const char* end = token.data() + token.size();
  auto result = std::from_chars(token.data(), end, parsed);
  if (result.ec == std::errc::result_out_of_range && result.ptr == end) {
    Read_Fail(in, std::string("expected ") + what + " (a 32-bit integer), found \"" + Printable(token) +
                      "\", which is out of range");
    return false;
  }
  if (result.ec != std::errc() || result.ptr != end) {
    Read_Fail(in, std::string("expected ") + what + " (an integer), found \"" + Printable(token) + "\"");
    return false;
  }
  value = parsed;
  return true;
}

bool Read_Double(std::istream& in, double& value, const char* what) {
  std::string token;
  if (!Read_Token(in, token, what)) return false;
  double parsed = 0.0;
  const char* end = token.data() + token.size();
  auto result = std::from_chars(token.data(), end, parsed, std::chars_format::general);
  if (result.ec != std::errc() || result.ptr != end) {
    Read_Fail(in, std::string("expected ") + what + " (a number), found \"" + Printable(token) + "\"");
    return false;
  }
  value = parsed;
  return true;
}

void Write_Weight_Record(std::ostream& out, int id, double weight, int in_id, int out_id) {
  out.precision(kRecordPrecision);
  Write_Int(out, id, 4);
  out.put(' ');
  Write_Double(out, weight);
  out.put(' ');
  Write_Int(out, in_id, 4);
  out.put(' ');
  Write_Int(out, out_id, 4);
  out.put('\n');
}

bool Read_Weight_Record(std::istream& in, int& id, double& weight) {
  int new_id = 0;
  double new_weight = 0.0;
  int in_id = 0;
  int out_id = 0;
  if (!Read_Int(in, new_id, "the link id") || !Read_Double(in, new_weight, "the weight") ||
      !Read_Int(in, in_id, "the link's in node id") || !Read_Int(in, out_id, "the link's out node id")) {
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

Read_Report::Read_Report(std::istream& in) : stream(in), previous(in.pword(Report_Slot())) {
  stream.pword(Report_Slot()) = this;
}

Read_Report::~Read_Report() { stream.pword(Report_Slot()) = previous; }

void Read_Report::Note(const std::string& reason) {
  if (text.empty()) text = reason;
}

}  // namespace network_file
