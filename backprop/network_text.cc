/*
 * Formats a network's header, nodes and links as text appended to one string. Header, Node and
 * Link turn their arguments into lines through Put_Int and Put_Double, and Node goes through
 * Put_Set for its two lists. Nothing but the string is kept between calls, so the order of calls
 * is the order of the text.
 */
#include "backprop/network_text.h"

#include <charconv>

#include "core/network_file.h"

void Network_Text_Writer::Put_Int(long long value, int width) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const int length = static_cast<int>(end - digits);
  // Pads on the left only: 7 at width 4 becomes three spaces and 7, while 12345 is written whole.
  // Width 0 never pads.
  if (length < width) text_->append(static_cast<std::size_t>(width - length), ' ');
  text_->append(digits, end);
}

void Network_Text_Writer::Put_Double(double value) {
  char digits[32];  // %.18g takes at most 25 characters
  // to_chars ignores the locale, so the decimal separator stays a full stop.
  char* end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general,
                            network_file::kRecordPrecision)
                  .ptr;
  text_->append(digits, end);
}

void Network_Text_Writer::Put_Set(const double* values, int count) {
  // With a count of 0, values is not read and the line is just 0.
  Put_Int(count, 0);
  for (int i = 0; i < count; ++i) {
    text_->push_back(' ');
    Put_Double(values[i]);
  }
  text_->push_back('\n');
}

void Network_Text_Writer::Header(int network_id, const std::vector<int>& layer_sizes, long long nodes,
                                 long long links) {
  Put_Int(network_id, 0);
  text_->push_back('\n');
  Put_Int(static_cast<long long>(layer_sizes.size()), 0);
  text_->push_back('\n');
  for (int size : layer_sizes) {
    Put_Int(size, 0);
    text_->push_back('\n');
  }
  Put_Int(nodes, 0);
  text_->push_back('\n');
  Put_Int(links, 0);
  text_->push_back('\n');
}

void Network_Text_Writer::Node(long long id, const double* values, int value_count, const double* errors,
                               int error_count) {
  Put_Int(id, 4);
  text_->push_back('\n');
  Put_Set(values, value_count);
  Put_Set(errors, error_count);
}

void Network_Text_Writer::Link(long long id, double weight, long long in_id, long long out_id) {
  Put_Int(id, 4);
  text_->push_back(' ');
  Put_Double(weight);
  text_->push_back(' ');
  Put_Int(in_id, 4);
  text_->push_back(' ');
  Put_Int(out_id, 4);
  text_->push_back('\n');
}
