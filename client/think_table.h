// ThinkResult and its table: what `cogniflux think` prints.
//
// A ThinkResult holds a think reply split per scheme: for scheme k, inputs values starting at
// k * inputs of `applied` (the reply's "YouSend") and outputs values starting at k * outputs of `results`
// (its "IThink"). Format_Think_Table writes one line per scheme, the inputs and then the outputs, separated
// by tabs or commas, every number in its shortest round-trip form; Format_Class_Table writes the name of each
// scheme's class instead of (or before) its outputs. Pure; any thread.
#pragma once

#include <string>
#include <vector>

namespace client {

struct ThinkResult {
  int schemes = 0;
  int inputs = 0;               // the network's input layer size
  int outputs = 0;              // the network's output layer size
  std::vector<double> applied;  // schemes * inputs
  std::vector<double> results;  // schemes * outputs
};

enum class TableFormat { kTsv, kCsv };

// `shown_inputs` is how many of each scheme's inputs to print: all of them when negative; fewer to hide
// inputs the client added itself (the constant bias input). The result ends with a line feed per scheme.
std::string Format_Think_Table(const ThinkResult& result, TableFormat format, int shown_inputs = -1);

// Like Format_Think_Table, but each line holds the inputs, then the name of the class of the highest output
// (the first of equal ones; `classes` names one class per output) and then, with `probabilities`, the
// outputs. In CSV a name holding a comma or a double quote is quoted, its quotes doubled.
std::string Format_Class_Table(const ThinkResult& result, TableFormat format, int shown_inputs,
                               const std::vector<std::string>& classes, bool probabilities);

// `table` (one line per scheme, as above) with each line's label after a last separator: `cogniflux think
// --keep-label`, so that a labelled file's true class stands beside the network's. CSV quotes as above.
std::string With_Labels(const std::string& table, const std::vector<std::string>& labels, TableFormat format);

}  // namespace client
