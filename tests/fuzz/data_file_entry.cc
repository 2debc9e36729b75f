// Fuzz entry: a data file for the client's readers (client/data_reader.h).
#include <cmath>
#include <sstream>
#include <string>

#include "client/data_reader.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_entries.h"

namespace fuzz {

int Data_File(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Byte 0: bits 0-1 the format, bit 2 think data, bits 3-5 the input count, bits 6-7 the target count.
  client::ReadSpec spec;
  const uint8_t choice = data[0];
  spec.format = (choice & 3) == 1 ? client::DataFormat::kFann
                : (choice & 3) == 2 ? client::DataFormat::kCsv
                                    : client::DataFormat::kAuto;
  spec.targets = (choice & 4) == 0;
  spec.inputs = (choice >> 3) & 7;
  spec.outputs = (choice >> 6) & 3;
  if (spec.targets) {
    // Training data needs both sizes for CSV and checks them against a FANN header.
    if (spec.inputs == 0) spec.inputs = 1;
    if (spec.outputs == 0) spec.outputs = 1;
  } else {
    spec.outputs = 0;
  }

  std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  client::DataSet set;
  std::string error;
  const bool ok = client::Read_Data_Set(in, "fuzz", spec, &set, &error);
  if (!ok) {
    FUZZ_CHECK(!error.empty(), "a failed read must say why");
    FUZZ_CHECK(set.input_rows.empty() && set.target_rows.empty(), "a failed read leaves the table empty");
    return 0;
  }
  FUZZ_CHECK(set.inputs >= 1, "at least one input per pattern");
  if (spec.inputs > 0) FUZZ_CHECK(set.inputs == spec.inputs, "the input count asked for");
  if (spec.targets) {
    FUZZ_CHECK(set.outputs == spec.outputs, "the target count asked for");
    FUZZ_CHECK(set.target_rows.size() == set.input_rows.size(), "one target row per input row");
  } else {
    FUZZ_CHECK(set.outputs == 0 && set.target_rows.empty(), "think data has no targets");
  }
  for (const auto& row : set.input_rows) {
    FUZZ_CHECK(row.size() == size_t(set.inputs), "input row width");
    for (double v : row) FUZZ_CHECK(std::isfinite(v), "inputs are finite");
  }
  for (const auto& row : set.target_rows) {
    FUZZ_CHECK(row.size() == size_t(set.outputs), "target row width");
    for (double v : row) FUZZ_CHECK(std::isfinite(v), "targets are finite");
  }
  return 0;
}

}  // namespace fuzz
