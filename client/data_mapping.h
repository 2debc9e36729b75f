// What `learn --classes` and `learn --scale` do to the training data, and what the think of such a network
// does to its inputs and outputs: the annotations of the learn request carry the mapping from one to the
// other (client/labels.h, client/scaling.h).
//
// Without --classes and --scale the data is left as it was read and no annotation is added, so the request
// is the plain one; a target outside [0, 1] is then refused, since the outputs cannot reach it. A network
// without these annotations thinks as before. Main thread, like the commands.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "client/commands.h"
#include "client/data_set.h"
#include "client/scaling.h"
#include "client/think_table.h"

namespace client {

// The annotations of the data's columns (docs/data-formats.md).
inline constexpr const char* kInputColumnsKey = "input_columns";
inline constexpr const char* kOutputLabelsKey = "output_labels";
inline constexpr const char* kInputRangesKey = "input_ranges";

// Turns the labels of `data` (read with a label column) into one-hot targets and scales it with --scale;
// adds the annotations that say so to *annotations. False with *error naming what is wrong: a class count
// unlike the last layer, a target outside [0, 1] without --scale (by file and line), a column too wide to
// scale, or an annotation longer than a learn request allows (too many classes or columns).
bool Map_Learn_Data(const LearnOptions& options, DataSet* data, std::vector<std::string>* annotations,
                    std::string* error);

// Maps `validation` (read as the training data was, from `file`) the way Map_Learn_Data mapped the training
// data, as its `annotations` say: labels to the training's one-hot classes, inputs and targets scaled by the
// training's ranges. False with *error naming the file and line of a label the training data does not hold.
bool Map_Validation_Data(const std::vector<std::string>& annotations, const std::string& file, DataSet* validation,
                         std::string* error);

// What learn keeps of the data's columns, for think and evaluate to check theirs against: "input_columns" and
// "output_labels", a header line's names of the input columns and of the target (or label) columns, written
// as "classes" is (client/labels.h), only when the file has a header; and "input_ranges", each input column's
// smallest and largest value as read (before --scale), written as "scale_inputs" is. One that would not fit
// in an annotation is left out, and then not checked.
void Add_Column_Annotations(const DataSet& data, std::vector<std::string>* annotations);

// Whether the header names of `data`'s input columns are those the network's "input_columns" names; true
// when the data or the network has none. False with *error naming the columns that differ and both names,
// "the data's columns 2 and 3 are 'alcohol','malic_acid'; the network was trained on 'malic_acid','alcohol'".
bool Check_Input_Columns(const std::map<std::string, std::string>& annotations, const DataSet& data,
                         std::string* error);

// A warning for each input column of `data` that holds a value far outside the network's "input_ranges" (more
// than the range's width beyond it, or 1 for a column of one value), naming the column, the first such
// value and its line, and the range.
std::vector<std::string> Input_Range_Warnings(const std::map<std::string, std::string>& annotations,
                                              const DataSet& data);

// How a network's think maps its inputs and outputs, from the network's annotations.
struct ThinkMapping {
  std::vector<std::string> classes;  // one name per output; empty: no classes
  std::vector<ColumnRange> inputs;   // empty: the inputs are not scaled
  std::vector<ColumnRange> targets;  // empty: the outputs are not scaled
};

// Reads the mapping from the annotations of the network (those a think found in the list); false with
// *error for an annotation of this client that does not read back.
bool Read_Think_Mapping(const std::map<std::string, std::string>& annotations, ThinkMapping* mapping,
                        std::string* error);

// Scales the input rows of `data` as the network's were; false with *error when a row gives fewer inputs
// than the network was trained on.
bool Map_Think_Inputs(const ThinkMapping& mapping, DataSet* data, std::string* error);

// The think table of `result`: the inputs as `given` (before scaling), the outputs in the user's units or
// as class names (with `probabilities` also the outputs). False with *error when the reply does not fit the
// mapping (a class count unlike the outputs).
bool Format_Mapped_Think(const ThinkMapping& mapping, const DataSet& given, ThinkResult result, TableFormat format,
                         int shown_inputs, bool probabilities, std::string* text, std::string* error);

}  // namespace client
