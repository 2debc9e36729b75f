#include "client/number_format.h"

#include <charconv>

namespace client {

std::string Format_Number(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "nan";  // cannot happen: 64 bytes hold every double
  return std::string(buffer, end);
}

}  // namespace client
