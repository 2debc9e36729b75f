/*
 * Translates between the user's data (class names, raw units) and the numbers a network works on,
 * and keeps the translation as "key=value" annotations. On the learn side, Map_Learn_Data rewrites
 * the rows in place and appends annotations saying how, and Map_Validation_Data replays those same
 * annotations on a second data set. On the think side, Read_Think_Mapping decodes them,
 * Map_Think_Inputs scales the inputs, and Format_Mapped_Think turns the reply back into the user's
 * terms. The column annotations describe the data as read, so Add_Column_Annotations has to run
 * before Map_Learn_Data scales the rows.
 */
#include "client/data_mapping.h"

#include <algorithm>

#include "client/labels.h"
#include "client/number_format.h"
#include "protocol/learn_request.h"

namespace client {
namespace {

std::string Outputs(int n) { return std::to_string(n) + (n == 1 ? " output" : " outputs"); }

// "-" stands for standard input; the name given for it matches the one Read_Data_File puts in its
// own messages.
std::string Source_Name(const std::string& file) { return file == "-" ? std::string("<stdin>") : file; }

// Adds "key=value", or says why it cannot be: an annotation holds at most protocol::kMaxAnnotationBytes.
bool Add_Annotation(const char* key, const std::string& value, const std::string& what,
                    std::vector<std::string>* annotations, std::string* error) {
  std::string item = std::string(key) + "=" + value;
  // The limit covers the key and the "=" as well as the value: an "input_ranges" annotation spends
  // 13 bytes before its first range. An item that is too long is not appended, so the list stays
  // as it was.
  if (item.size() > static_cast<std::size_t>(protocol::kMaxAnnotationBytes)) {
    *error = what + " take " + std::to_string(item.size()) + " bytes in the network's annotation \"" + key +
             "\", more than the " + std::to_string(protocol::kMaxAnnotationBytes) + " an annotation may hold";
    return false;
  }
  annotations->push_back(std::move(item));
  return true;
}

// Keeps an error message short when there are many classes: ten names give the first eight
// followed by ", ...".
std::string Some_Names(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 8;
  std::string text;
  for (std::size_t k = 0; k < names.size() && k < kShown; ++k) text += (k > 0 ? ", " : "") + names[k];
  if (names.size() > kShown) text += ", ...";
  return text;
}

// Measures, checks, scales and records, in that order, so the annotation holds exactly the ranges
// the rows were scaled by. The rows are already scaled when the annotation turns out too long, so
// after a false result they must not be taken for the data as read.
bool Scale_Columns(const char* option_key, const std::string& what, std::vector<std::vector<double>>* rows,
                   std::vector<std::string>* annotations, std::string* error) {
  const std::vector<ColumnRange> ranges = Measure_Columns(*rows);
  // A negative result means that no column is too wide. The index is 0-based, and the message
  // counts columns from 1.
  if (int wide = Too_Wide_Column(ranges); wide >= 0) {
    *error = "--scale: " + what + " " + std::to_string(wide + 1) + " spans from " + Format_Number(ranges[wide].low) +
             " to " + Format_Number(ranges[wide].high) + ", too wide to scale";
    return false;
  }
  Scale_Rows(ranges, rows);
  return Add_Annotation(option_key, Encode_Ranges(ranges),
                        "--scale: the ranges of " + std::to_string(ranges.size()) + " " + what + " columns",
                        annotations, error);
}

std::string Quoted_Names(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "'" : ",'") + name + "'";
  return text;
}

}  // namespace

void Add_Column_Annotations(const DataSet& data, std::vector<std::string>* annotations) {
  // These annotations serve later checks and are not needed to learn, so one that does not fit is
  // dropped without failing the learn. The message is thrown away, which is why the calls pass an
  // empty description.
  std::string ignored;
  // One empty name drops the whole list. Check_Input_Columns compares names by position and uses
  // an empty string for a column that is not there, so an empty name would be mistaken for a
  // missing column.
  const auto named = [](const std::vector<std::string>& names) {
    return !names.empty() && std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.empty(); });
  };
  if (named(data.input_names)) {
    Add_Annotation(kInputColumnsKey, Encode_Class_Names(data.input_names), "", annotations, &ignored);
  }
  if (named(data.output_names)) {
    Add_Annotation(kOutputLabelsKey, Encode_Class_Names(data.output_names), "", annotations, &ignored);
  }
  Add_Annotation(kInputRangesKey, Encode_Ranges(Measure_Columns(data.input_rows)), "", annotations, &ignored);
}

// Compares the names by position, so the same columns in another order are refused: the network
// knows its inputs by their place alone. An annotation that does not decode counts as none, and
// the data passes.
bool Check_Input_Columns(const std::map<std::string, std::string>& annotations, const DataSet& data,
                         std::string* error) {
  const auto kept = annotations.find(kInputColumnsKey);
  std::vector<std::string> trained;
  if (data.input_names.empty() || kept == annotations.end() || !Decode_Class_Names(kept->second, &trained)) {
    return true;
  }
  if (trained == data.input_names) return true;
  std::vector<std::string> given;
  std::vector<std::string> expected;
  std::vector<std::size_t> columns;
  // Runs to the end of the longer list, so that missing and surplus columns are reported too. With
  // a,c given and a,b,c trained, position 2 differs (c against b) and so does position 3 (nothing
  // against c): the columns are 2 and 3, given holds c, and expected holds b and c.
  for (std::size_t i = 0; i < std::max(trained.size(), data.input_names.size()); ++i) {
    const std::string a = i < data.input_names.size() ? data.input_names[i] : "";
    const std::string b = i < trained.size() ? trained[i] : "";
    if (a == b) continue;
    columns.push_back(i + 1);
    if (!a.empty()) given.push_back(a);
    if (!b.empty()) expected.push_back(b);
  }
  std::string which;
  // Joins the numbers as prose: 1, 2 and 3 become "1, 2 and 3", and 2 and 3 become "2 and 3".
  for (std::size_t k = 0; k < columns.size(); ++k) {
    which += (k == 0 ? "" : k + 1 == columns.size() ? " and " : ", ") + std::to_string(columns[k]);
  }
  *error = std::string("the data's column") + (columns.size() == 1 ? " " : "s ") + which +
           (given.size() == 1 ? " is " : " are ") + (given.empty() ? "missing" : Quoted_Names(given)) +
           "; the network was trained on " + (expected.empty() ? "fewer columns" : Quoted_Names(expected)) +
           " (--ignore-columns uses the data as it is)";
  return false;
}

std::vector<std::string> Input_Range_Warnings(const std::map<std::string, std::string>& annotations,
                                              const DataSet& data) {
  std::vector<std::string> warnings;
  const auto kept = annotations.find(kInputRangesKey);
  std::vector<ColumnRange> ranges;
  // Without readable ranges there is nothing to compare with, and the result is no warnings rather
  // than an error.
  if (kept == annotations.end() || !Decode_Ranges(kept->second, &ranges)) return warnings;
  for (std::size_t c = 0; c < ranges.size(); ++c) {
    // The tolerated band reaches one width beyond either end. A range of 2 to 5 has width 3 and
    // accepts -1 to 8, both included; a column that held just the value 4 gets width 1 and accepts
    // 3 to 5, since a width of 0 would flag the smallest change.
    const double width = ranges[c].high > ranges[c].low ? ranges[c].high - ranges[c].low : 1.0;
    for (std::size_t r = 0; r < data.size(); ++r) {
      // The data may have fewer columns than the network was trained on; such a column is passed
      // over here.
      if (c >= data.input_rows[r].size()) break;
      const double v = data.input_rows[r][c];
      if (v >= ranges[c].low - width && v <= ranges[c].high + width) continue;
      const std::string name = c < data.input_names.size() ? " ('" + data.input_names[c] + "')" : "";
      warnings.push_back("input column " + std::to_string(c + 1) + name + " holds " + Format_Number(v) + " at line " +
                         std::to_string(data.row_lines[r]) + ", far outside the network's training range " +
                         Format_Number(ranges[c].low) + " to " + Format_Number(ranges[c].high));
      // One warning per column is enough, so the search moves on to the next column after the
      // first value found.
      break;
    }
  }
  return warnings;
}

// Labels are turned into targets first and scaling comes second, because having classes decides
// whether the targets are scaled or checked at all. `options.layers` must not be empty, as its
// last entry is the output count. After a false result, the data and the annotations may already
// be partly changed.
bool Map_Learn_Data(const LearnOptions& options, DataSet* data, std::vector<std::string>* annotations,
                    std::string* error) {
  const bool classes = !data->labels.empty();
  if (classes) {
    const std::vector<std::string> names = Class_Names(data->labels);
    const std::size_t outputs = static_cast<std::size_t>(options.layers.back());
    // Tested before the comparison with the layer size, so that data of a single class gets this
    // explanation even when the last layer has one output.
    if (names.size() < 2) {
      *error = "--classes: the data holds one class only (" + names.front() + "): there is nothing to tell apart";
      return false;
    }
    if (names.size() != outputs) {
      *error = "--classes: the data holds " + std::to_string(names.size()) + " classes (" + Some_Names(names) +
               "), so the last layer of --layers must be " + std::to_string(names.size()) + ", not " +
               std::to_string(outputs);
      return false;
    }
    // The same list, in the same order, goes into the targets and into the annotation. That ties
    // an output's position to a class name when a think is shown.
    Set_One_Hot_Targets(names, data);
    if (!Add_Annotation(kClassesAnnotationKey, Encode_Class_Names(names),
                        "--classes: the names of the " + std::to_string(names.size()) + " classes", annotations,
                        error)) {
      return false;
    }
  }
  if (options.scale) {
    if (!Scale_Columns(kScaleInputsKey, "input", &data->input_rows, annotations, error)) return false;
    // One-hot targets are already 0 or 1, so with classes the inputs alone are scaled.
    if (!classes && !Scale_Columns(kScaleTargetsKey, "target", &data->target_rows, annotations, error)) return false;
    return true;
  }
  // Reached without --scale. One-hot targets need no check, hence the test on `classes` in the
  // loop condition. The bounds themselves are accepted: 0 and 1 pass, while 1.5 stops the learn at
  // the first row that has it.
  for (std::size_t p = 0; !classes && p < data->target_rows.size(); ++p) {
    const std::vector<double>& row = data->target_rows[p];
    const auto outside = std::find_if(row.begin(), row.end(), [](double v) { return v < 0 || v > 1; });
    if (outside == row.end()) continue;
    *error = Source_Name(options.file) + ":" + std::to_string(data->row_lines[p]) + ": target " +
             std::to_string(outside - row.begin() + 1) + " is " + Format_Number(*outside) +
             ", outside [0, 1]: the network's outputs (sigmoids) cannot reach it; --scale maps the targets into "
             "[0, 1] from the data's smallest and largest, and think maps the outputs back";
    return false;
  }
  return true;
}

bool Map_Validation_Data(const std::vector<std::string>& annotations, const std::string& file, DataSet* validation,
                         std::string* error) {
  std::map<std::string, std::string> notes;
  // Splits at the first "=", so a value may contain more of them: "input_columns=a=b" gives the
  // key input_columns and the value a=b. If a key occurs twice, the later item wins.
  for (const std::string& item : annotations) notes[item.substr(0, item.find('='))] = item.substr(item.find('=') + 1);
  ThinkMapping mapping;
  if (!Read_Think_Mapping(notes, &mapping, error)) return false;
  if (!mapping.classes.empty()) {
    // Every label is looked up before the conversion, so Set_One_Hot_Targets gets no name outside
    // the training's list and the message can give the offending line.
    for (std::size_t p = 0; p < validation->labels.size(); ++p) {
      if (std::find(mapping.classes.begin(), mapping.classes.end(), validation->labels[p]) != mapping.classes.end()) {
        continue;
      }
      *error = Source_Name(file) + ":" + std::to_string(validation->row_lines[p]) + ": the class " +
               validation->labels[p] + " is not one of the training data's (" + Some_Names(mapping.classes) + ")";
      return false;
    }
    Set_One_Hot_Targets(mapping.classes, validation);
  }
  // Uses the ranges measured on the training data, not the validation data's own; otherwise the
  // same raw value would reach the network as two different inputs, and the two errors could not
  // be compared.
  if (!Map_Think_Inputs(mapping, validation, error)) return false;
  if (!mapping.targets.empty()) Scale_Rows(mapping.targets, &validation->target_rows);
  return true;
}

bool Read_Think_Mapping(const std::map<std::string, std::string>& annotations, ThinkMapping* mapping,
                        std::string* error) {
  *mapping = ThinkMapping();
  // One body serves both kinds of annotation, since the decoder and its destination are
  // parameters. A missing key is no error: its part of the mapping stays empty, which the other
  // functions take as "not mapped". The message quotes at most 60 characters of a value that does
  // not decode.
  auto read = [&](const char* key, auto decode, auto* into) {
    const auto found = annotations.find(key);
    if (found == annotations.end() || decode(found->second, into)) return true;
    *error = std::string("the network's annotation ") + key + "=" + found->second.substr(0, 60) +
             " is not one this client writes";
    return false;
  };
  // The chain stops at the first annotation that does not decode, so after a false result the
  // mapping may be partly filled.
  return read(kClassesAnnotationKey, Decode_Class_Names, &mapping->classes) &&
         read(kScaleInputsKey, Decode_Ranges, &mapping->inputs) &&
         read(kScaleTargetsKey, Decode_Ranges, &mapping->targets);
}

bool Map_Think_Inputs(const ThinkMapping& mapping, DataSet* data, std::string* error) {
  if (mapping.inputs.empty()) return true;
  // Rows wider than the training's pass this check; it is too few inputs that are refused.
  if (data->inputs < static_cast<int>(mapping.inputs.size())) {
    *error = "the network was trained on " + std::to_string(mapping.inputs.size()) +
             " scaled inputs, but the rows give " + std::to_string(data->inputs);
    return false;
  }
  // Overwrites the rows, so a caller that wants Format_Mapped_Think to show the original values
  // must keep a copy from before this call.
  Scale_Rows(mapping.inputs, &data->input_rows);
  return true;
}

bool Format_Mapped_Think(const ThinkMapping& mapping, const DataSet& given, ThinkResult result, TableFormat format,
                         int shown_inputs, bool probabilities, std::string* text, std::string* error) {
  if (!mapping.inputs.empty()) {
    // The server shows the inputs it applied, which are scaled: show the user's instead.
    const int given_inputs = std::min(result.inputs, given.inputs);
    // Both loops are bounded by the reply and by the given data, so neither is read past its end
    // if their sizes differ. `applied` is one flat array, pattern after pattern: with 3 inputs,
    // input 1 of pattern 2 is at 2 * 3 + 1 = 7.
    for (int k = 0; k < result.schemes && static_cast<std::size_t>(k) < given.size(); ++k) {
      for (int j = 0; j < given_inputs; ++j) {
        result.applied[static_cast<std::size_t>(k) * result.inputs + j] = given.input_rows[k][j];
      }
    }
  }
  if (!mapping.targets.empty()) {
    if (mapping.targets.size() != static_cast<std::size_t>(result.outputs)) {
      *error = "the network's annotation scale_targets has " + std::to_string(mapping.targets.size()) +
               " ranges, but the network has " + Outputs(result.outputs);
      return false;
    }
    // The results are flat as well, and the remainder picks the output's range: with 3 outputs,
    // result 7 belongs to output 1. This holds because the number of ranges was just checked
    // against the number of outputs.
    for (std::size_t i = 0; i < result.results.size(); ++i) {
      result.results[i] = Unscale_Value(mapping.targets[i % mapping.targets.size()], result.results[i]);
    }
  }
  if (mapping.classes.empty()) {
    *text = Format_Think_Table(result, format, shown_inputs);
    return true;
  }
  // The table names outputs by position, so a list of another length could not be matched to them.
  if (mapping.classes.size() != static_cast<std::size_t>(result.outputs)) {
    *error = "the network's annotation classes names " + std::to_string(mapping.classes.size()) +
             " classes, but the network has " + Outputs(result.outputs);
    return false;
  }
  *text = Format_Class_Table(result, format, shown_inputs, mapping.classes, probabilities);
  return true;
}

}  // namespace client
