// DataSet: the patterns of one data file, as the command-line client reads them.
//
// A DataSet is a plain table: row i holds the input vector of pattern i and, for training data, its target
// vector (or its label). Every input row has `inputs` values and every target row `outputs` values; think data has no
// targets (outputs == 0 and no target rows). It owns its vectors; it is a value type with no thread rules
// beyond those of std::vector.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace client {

struct DataSet {
  int inputs = 0;   // values in each input row
  int outputs = 0;  // values in each target row; 0 for think data
  std::vector<std::vector<double>> input_rows;
  std::vector<std::vector<double>> target_rows;  // empty for think data
  std::vector<std::string> labels;               // one per pattern when read with a label column, else empty
  std::vector<int> row_lines;                    // the file's line of each pattern's targets (think data: inputs)
  // A header line's names: of the input columns, and of the target columns (or the label column) for training
  // data. Empty when the file has no header line.
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;

  std::size_t size() const { return input_rows.size(); }
};

}  // namespace client
