/*
 * Turns the text labels of training data into one-hot target rows, and class names into one line
 * of text and back. Class_Names puts the distinct labels in a fixed order, and a name's position
 * there is the column in which Set_One_Hot_Targets writes the 1.0; Highest_Output goes the other
 * way, from a row of outputs to a position. Encode_Class_Names and Decode_Class_Names must keep
 * that order, since only the position ties a name to its output.
 */
#include "client/labels.h"

#include <algorithm>
#include <map>

#include "client/data_reader.h"

namespace client {
namespace {

// Whether s[i..] opens a well-formed UTF-8 sequence; *length is its byte count.
bool Utf8_Sequence(std::string_view s, std::size_t i, std::size_t* length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  // The length is tested before any following byte is read. A lead byte of 0 length is a stray
  // continuation byte (0x80 to 0xBF), 0xC0, 0xC1 or above 0xF4.
  if (n == 0 || i + n > s.size()) return false;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return false;
  }
  // No overlong forms, no surrogates, nothing past U+10FFFF.
  if ((lead == 0xE0 && byte(i + 1) < 0xA0) || (lead == 0xED && byte(i + 1) > 0x9F) ||
      (lead == 0xF0 && byte(i + 1) < 0x90) || (lead == 0xF4 && byte(i + 1) > 0x8F)) {
    return false;
  }
  *length = n;
  return true;
}

bool Is_Utf8(std::string_view s) {
  // Each good sequence sets n to at least 1, so the loop moves on; an empty string passes.
  for (std::size_t i = 0, n = 0; i < s.size(); i += n) {
    if (!Utf8_Sequence(s, i, &n)) return false;
  }
  return true;
}

int Hex_Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Duplicates go by text, before any number is parsed. One label that is no number keeps the byte
// order for all: "10", "9", "x" stays as it is, while "10", "2", "9" becomes "2", "9", "10".
std::vector<std::string> Class_Names(const std::vector<std::string>& labels) {
  std::vector<std::string> names = labels;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<double> values(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!Parse_Number(names[i], &values[i])) return names;
  }
  std::vector<std::size_t> order(names.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // "1.0" and "1" are two labels of one value: their byte order settles it.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  std::vector<std::string> numeric;
  for (std::size_t i : order) numeric.push_back(names[i]);
  return numeric;
}

void Set_One_Hot_Targets(const std::vector<std::string>& classes, DataSet* data) {
  // The keys are views into the strings of `classes`, which must stay unchanged while the map is
  // in use. A label missing from `classes` makes at() throw.
  std::map<std::string_view, std::size_t> index;
  for (std::size_t k = 0; k < classes.size(); ++k) index[classes[k]] = k;
  data->target_rows.assign(data->labels.size(), std::vector<double>(classes.size(), 0.0));
  for (std::size_t p = 0; p < data->labels.size(); ++p) data->target_rows[p][index.at(data->labels[p])] = 1.0;
  data->outputs = static_cast<int>(classes.size());
}

std::string Encode_Class_Names(const std::vector<std::string>& classes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t k = 0; k < classes.size(); ++k) {
    const std::string& name = classes[k];
    if (k > 0) text += ',';
    const bool utf8 = Is_Utf8(name);
    for (char c : name) {
      const unsigned char u = static_cast<unsigned char>(c);
      // Escaping ',' and '%' themselves keeps the separators and escapes unambiguous: "a,b"
      // becomes "a%2Cb". In a name that is not UTF-8, the high bytes of its well-formed sequences
      // are escaped too.
      if (c == ',' || c == '%' || u < 0x20 || u == 0x7F || (u >= 0x80 && !utf8)) {
        text += '%';
        text += kHex[u >> 4];
        text += kHex[u & 0xF];
      } else {
        text += c;
      }
    }
  }
  return text;
}

// Starts with one empty name, so an empty text is refused, as are a leading, trailing or doubled
// comma. *classes changes only on success.
bool Decode_Class_Names(std::string_view text, std::vector<std::string>* classes) {
  std::vector<std::string> names(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',') {
      names.emplace_back();
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return false;
      const int high = Hex_Digit(text[i + 1]);
      const int low = Hex_Digit(text[i + 2]);
      if (high < 0 || low < 0) return false;
      names.back() += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      names.back() += text[i];
    }
  }
  if (std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.empty(); })) return false;
  *classes = std::move(names);
  return true;
}

std::size_t Highest_Output(const double* outputs, std::size_t count) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < count; ++k) {
    // The strict comparison keeps the earlier of equal outputs: 0.2, 0.7, 0.7 gives 1.
    if (outputs[k] > outputs[best]) best = k;
  }
  return best;
}

}  // namespace client
