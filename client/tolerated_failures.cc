/*
 * Turns the option's text into a count of patterns, a final % choosing between the two readings.
 * On failure *count is left alone.
 */
#include "client/tolerated_failures.h"

#include <charconv>
#include <cmath>

#include "client/data_reader.h"

namespace client {

bool Resolve_Tolerated_Failures(const std::string& text, std::int64_t patterns, std::int32_t* count,
                                std::string* error) {
  const std::string what = "--tolerated-failures: ";
  if (!text.empty() && text.back() == '%') {
    double percent;
    // Since 100% is the limit, the result needs no check against `patterns`. For 0.5% of 250 it is
    // 125 / 100 = 1.25, rounded down to 1.
    if (!Parse_Number(std::string_view(text).substr(0, text.size() - 1), &percent) || percent < 0 || percent > 100) {
      *error = what + "\"" + text + "\" is not a percentage from 0% to 100%";
      return false;
    }
    // Multiplying first keeps whole results exact (1% of 300 is 3, not 2.9999...).
    *count = static_cast<std::int32_t>(std::floor(percent * static_cast<double>(patterns) / 100.0));
    return true;
  }
  std::int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  // A number too large for 64 bits sets ec, and "12x" or "1.5" leaves ptr before the end.
  if (text.empty() || ec != std::errc() || ptr != end || n < 0) {
    *error = what + "\"" + text + "\" is not a count of patterns or a percentage such as 1%";
    return false;
  }
  if (n > patterns) {
    *error = what + std::to_string(n) + " is more than the " + std::to_string(patterns) + " patterns of the data";
    return false;
  }
  *count = static_cast<std::int32_t>(n);
  return true;
}

}  // namespace client
