// Readers of the client's data files: the FANN training-data format and CSV.
//
// FANN format: a header line "patterns inputs outputs" (three non-negative integers), then, for each
// pattern, one line of `inputs` numbers and one line of `outputs` numbers, separated by spaces or tabs.
// CSV: one pattern a line, the inputs first and then the targets, separated by commas; the split between
// inputs and targets comes from the caller (the layer sizes). A first line that is not all numbers is a
// header and is skipped. Blank lines are ignored in both formats; a carriage return before a line feed is
// allowed.
//
// Think data is the same formats with inputs only: a FANN file may give "patterns inputs" or a header
// whose outputs is 0 (then only input lines follow) or a whole training file (its target lines are checked
// and skipped); a CSV line holds the inputs alone, unless the caller asks for only the first N columns.
//
// Counts claimed by a header are checked against what the file holds, line by line; nothing is allocated
// from a claimed count. Every reading error is reported as "NAME:LINE: problem" (or "NAME: problem" when
// no line is at fault). The functions are pure and hold no state; any thread may call them.
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "client/data_set.h"

namespace client {

enum class DataFormat { kAuto, kFann, kCsv };

// What the caller expects of a data file.
struct ReadSpec {
  DataFormat format = DataFormat::kAuto;
  bool targets = true;  // training data (inputs and targets); false: think data (inputs only)
  // Training data: values per input and target vector (both >= 1; required for CSV, checked against the
  // header for FANN). Think data: 0 takes the inputs from the file; N > 0 uses the first N values of each
  // input vector.
  int inputs = 0;
  int outputs = 0;
};

// The longest line the readers accept, in bytes.
inline constexpr std::size_t kMaxLineBytes = 16u << 20;

// Reads a whole data set from `in`; `name` names the source in messages. Returns true and fills *out, or
// returns false with *error set and *out left empty.
bool Read_Data_Set(std::istream& in, const std::string& name, const ReadSpec& spec, DataSet* out, std::string* error);

// Opens `path` ("-" for standard input, named "<stdin>" in messages) and reads it with Read_Data_Set. With
// DataFormat::kAuto the format follows the file name's extension (Format_From_Name), else the content: a
// first non-blank line holding a comma means CSV, otherwise FANN.
bool Read_Data_File(const std::string& path, const ReadSpec& spec, DataSet* out, std::string* error);

// ".csv" gives kCsv; ".data", ".train", ".test" and ".fann" give kFann; any other name gives kAuto.
DataFormat Format_From_Name(std::string_view path);

// Parses one finite decimal number as the readers do ("C" locale, optional sign, exponent allowed;
// nothing else around it). Infinities and NaN are refused.
bool Parse_Number(std::string_view text, double* value);

}  // namespace client
