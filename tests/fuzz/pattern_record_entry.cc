// Fuzz entry: a stream of pattern records, read by the reading constructor of Configuration.
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include "core/configuration.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_entries.h"

namespace fuzz {
namespace {

bool Same_Double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Writes the record as on a stream that has written node records (18 digits) and reads it back.
void Check_Round_Trip(Configuration& pattern) {
  std::ostringstream out;
  out.precision(18);
  pattern.Enregistrement(out);
  std::istringstream in(out.str());
  Configuration again(pattern.In_Size(), pattern.Out_Size(), in);
  FUZZ_CHECK(!in.fail(), "a written record reads back");
  FUZZ_CHECK(again.Recup_Identifiant() == pattern.Recup_Identifiant(), "id");
  for (int i = 0; i < pattern.In_Size(); ++i) FUZZ_CHECK(Same_Double(again.In(i), pattern.In(i)), "input");
  for (int i = 0; i < pattern.Out_Size(); ++i) FUZZ_CHECK(Same_Double(again.Out(i), pattern.Out(i)), "output");
}

}  // namespace

int Pattern_Record(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int in_size = data[0] % 8;
  const int out_size = data[1] % 8;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 2, size - 2));
  for (int record = 0; record < 256 && in.good(); ++record) {
    Configuration pattern(in_size, out_size, in);
    FUZZ_CHECK(pattern.In_Size() == in_size && pattern.Out_Size() == out_size, "sizes");
    if (in.fail()) break;
    Check_Round_Trip(pattern);
  }
  return 0;
}

}  // namespace fuzz
