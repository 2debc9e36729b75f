/*
 * Measures the low and high of each column, maps values linearly between that range and [0, 1],
 * and writes the ranges as text and reads them back. Unscaling undoes scaling only with the same
 * low and high, so both directions must use the same ranges. Too_Wide_Column has to be asked
 * before scaling, because the mapping divides by high - low.
 */
#include "client/scaling.h"

#include <algorithm>
#include <cmath>

#include "client/data_reader.h"
#include "client/number_format.h"

namespace client {

std::vector<ColumnRange> Measure_Columns(const std::vector<std::vector<double>>& rows) {
  std::vector<ColumnRange> ranges;
  for (double v : rows.front()) ranges.push_back({v, v});
  for (const std::vector<double>& row : rows) {
    for (std::size_t j = 0; j < ranges.size(); ++j) {
      ranges[j].low = std::min(ranges[j].low, row[j]);
      ranges[j].high = std::max(ranges[j].high, row[j]);
    }
  }
  return ranges;
}

int Too_Wide_Column(const std::vector<ColumnRange>& ranges) {
  for (std::size_t j = 0; j < ranges.size(); ++j) {
    // Two finite ends can still overflow: -1e308 and 1e308 lie 2e308 apart, more than a double
    // holds.
    if (!std::isfinite(ranges[j].high - ranges[j].low)) return static_cast<int>(j);
  }
  return -1;
}

double Scale_Value(const ColumnRange& range, double value) {
  // Without this a column of one value would divide zero by zero.
  if (range.high == range.low) return 0.5;
  // For a range of 10 to 30, 15 gives 0.25 and 35 gives 1.25; nothing is clamped.
  return (value - range.low) / (range.high - range.low);
}

double Unscale_Value(const ColumnRange& range, double scaled) {
  if (range.high == range.low) return range.low;
  return range.low + scaled * (range.high - range.low);
}

void Scale_Rows(const std::vector<ColumnRange>& ranges, std::vector<std::vector<double>>* rows) {
  for (std::vector<double>& row : *rows) {
    for (std::size_t j = 0; j < ranges.size() && j < row.size(); ++j) row[j] = Scale_Value(ranges[j], row[j]);
  }
}

std::string Encode_Ranges(const std::vector<ColumnRange>& ranges) {
  std::string text;
  for (const ColumnRange& range : ranges) {
    if (!text.empty()) text += ',';
    text += Format_Number(range.low) + ":" + Format_Number(range.high);
  }
  return text;
}

bool Decode_Ranges(std::string_view text, std::vector<ColumnRange>* ranges) {
  std::vector<ColumnRange> read;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view pair = text.substr(0, comma);
    const std::size_t colon = pair.find(':');
    ColumnRange range;
    // An empty text fails here too, having no colon. *ranges is written only after the last pair
    // has been read.
    if (colon == std::string_view::npos || !Parse_Number(pair.substr(0, colon), &range.low) ||
        !Parse_Number(pair.substr(colon + 1), &range.high) || range.low > range.high) {
      return false;
    }
    read.push_back(range);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  *ranges = std::move(read);
  return true;
}

}  // namespace client
