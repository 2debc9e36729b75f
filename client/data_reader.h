// Readers of the client's data files: the FANN training-data format, CSV and whitespace tables.
//
// FANN format: a header line "patterns inputs outputs" (three non-negative integers), then, for each
// pattern, one line of `inputs` numbers and one line of `outputs` numbers, separated by spaces or tabs.
// CSV and tables: one pattern a line, the inputs first and then the targets, separated by commas (CSV) or
// by spaces and tabs (a table); the split between inputs and targets comes from the caller (the layer
// sizes). A first line is a header, and is skipped, only when none of its fields is written as a number
// (not even "nan" or "1e999"); every other line must be all numbers. Blank lines are ignored in every
// format; a carriage return before a line feed is allowed.
//
// With a label column (CSV and tables only) each line holds the inputs and one label, any text, in the
// column the caller names (a 1-based number or a header name; the last column by default); the labels are
// kept as text, one per pattern, and there are no target rows.
//
// Think data is the same formats with inputs only: a FANN file may give "patterns inputs" or a header
// whose outputs is 0 (then only input lines follow) or a whole training file (its target lines are checked
// and skipped); a CSV or table line holds the inputs alone, unless the caller asks for only the first N
// columns (the columns after them are not looked at) or names a label column (it is skipped).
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

enum class DataFormat { kAuto, kFann, kCsv, kTable };

// What the caller expects of a data file.
struct ReadSpec {
  DataFormat format = DataFormat::kAuto;
  bool targets = true;  // training data (inputs and targets); false: think data (inputs only)
  // Training data: values per input and target vector (both >= 1; required for CSV, checked against the
  // header for FANN). Think data: 0 takes the inputs from the file; N > 0 uses the first N values of each
  // input vector.
  int inputs = 0;
  int outputs = 0;  // not used with `labels`
  // One column holds a label instead of numbers (a class name for training data; skipped in think data).
  bool labels = false;
  std::string label_column;  // a 1-based column number or a header name; empty: the last column
};

// The longest line the readers accept, in bytes.
inline constexpr std::size_t kMaxLineBytes = 16u << 20;

// Reads a whole data set from `in`; `name` names the source in messages. Returns true and fills *out, or
// returns false with *error set and *out left empty.
bool Read_Data_Set(std::istream& in, const std::string& name, const ReadSpec& spec, DataSet* out, std::string* error);

// Opens `path` ("-" for standard input, named "<stdin>" in messages) and reads it with Read_Data_Set. With
// DataFormat::kAuto the format follows the file name's extension (Format_From_Name), else the content: a
// first non-blank line holding a comma means CSV; a first line of three counts (two for think data)
// followed by a line of as many values as the second count means FANN; anything else is a table.
bool Read_Data_File(const std::string& path, const ReadSpec& spec, DataSet* out, std::string* error);

// ".csv" gives kCsv; ".tsv" kTable; ".data", ".train", ".test" and ".fann" give kFann; any other name gives
// kAuto.
DataFormat Format_From_Name(std::string_view path);

// Parses one finite decimal number as the readers do ("C" locale, optional sign, exponent allowed;
// nothing else around it). Infinities and NaN are refused.
bool Parse_Number(std::string_view text, double* value);

}  // namespace client
