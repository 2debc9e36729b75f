/*
 * Turns a think result into lines of text, one per scheme. Both table functions go through
 * Format_Lines, which fixes the order of the fields and places the separators, and differ only in
 * whether a class name and the outputs are asked for. With_Labels works later on the finished
 * text, matching lines to labels by position.
 */
#include "client/think_table.h"

#include <algorithm>
#include <cstddef>

#include "client/labels.h"
#include "client/number_format.h"

namespace client {

namespace {

// Text without a comma or double quote passes unchanged; a"b,c becomes "a""b,c".
std::string Csv_Field(const std::string& text) {
  if (text.find_first_of(",\"") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// One line per scheme: its shown inputs, then `class_name(k)` when there are classes, then its outputs when
// `outputs` is set.
template <typename ClassName>
std::string Format_Lines(const ThinkResult& result, TableFormat format, int shown_inputs, bool classes,
                         ClassName class_name, bool outputs) {
  const char separator = format == TableFormat::kCsv ? ',' : '\t';
  // With 3 inputs, -1 and 5 both show 3, and 2 shows 2.
  const int shown = shown_inputs < 0 ? result.inputs : std::min(shown_inputs, result.inputs);
  std::string text;
  for (int k = 0; k < result.schemes; ++k) {
    bool first = true;
    auto put = [&](const std::string& field) {
      if (!first) text += separator;
      first = false;
      text += field;
    };
    // The stride is the full input count, not the shown one: with 3 inputs and 2 shown, scheme 1
    // reads values 3 and 4. The cast comes before the multiplication so that the index is computed
    // in size_t, not int.
    for (int j = 0; j < shown; ++j) put(Format_Number(result.applied[static_cast<std::size_t>(k) * result.inputs + j]));
    if (classes) put(class_name(k));
    for (int j = 0; outputs && j < result.outputs; ++j) {
      put(Format_Number(result.results[static_cast<std::size_t>(k) * result.outputs + j]));
    }
    text += '\n';
  }
  return text;
}

}  // namespace

std::string Format_Think_Table(const ThinkResult& result, TableFormat format, int shown_inputs) {
  // The lambda only fills the template parameter; with classes false it is not called.
  return Format_Lines(result, format, shown_inputs, false, [](int) { return std::string(); }, true);
}

std::string Format_Class_Table(const ThinkResult& result, TableFormat format, int shown_inputs,
                               const std::vector<std::string>& classes, bool probabilities) {
  auto class_name = [&](int k) {
    // Without outputs there is no highest one to look for, so the name is empty.
    if (result.outputs == 0) return std::string();
    const std::size_t best = Highest_Output(result.results.data() + static_cast<std::size_t>(k) * result.outputs,
                                            static_cast<std::size_t>(result.outputs));
    const std::string name = best < classes.size() ? classes[best] : std::string();
    return format == TableFormat::kCsv ? Csv_Field(name) : name;
  };
  return Format_Lines(result, format, shown_inputs, true, class_name, probabilities);
}

std::string With_Labels(const std::string& table, const std::vector<std::string>& labels, TableFormat format) {
  const char separator = format == TableFormat::kCsv ? ',' : '\t';
  std::string text;
  std::size_t row = 0;
  std::size_t start = 0;
  for (std::size_t end = table.find('\n'); end != std::string::npos; end = table.find('\n', start)) {
    text.append(table, start, end - start);
    // A line beyond the last label is copied without a separator or a label.
    if (row < labels.size()) {
      text += separator;
      text += format == TableFormat::kCsv ? Csv_Field(labels[row]) : labels[row];
    }
    text += '\n';
    ++row;
    start = end + 1;
  }
  return text;
}

}  // namespace client
