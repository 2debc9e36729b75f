#include "client/think_table.h"

#include <algorithm>
#include <cstddef>

#include "client/number_format.h"

namespace client {

std::string Format_Think_Table(const ThinkResult& result, TableFormat format, int shown_inputs) {
  const char separator = format == TableFormat::kCsv ? ',' : '\t';
  const int shown = shown_inputs < 0 ? result.inputs : std::min(shown_inputs, result.inputs);
  std::string text;
  for (int k = 0; k < result.schemes; ++k) {
    bool first = true;
    auto put = [&](double v) {
      if (!first) text += separator;
      first = false;
      text += Format_Number(v);
    };
    for (int j = 0; j < shown; ++j) put(result.applied[static_cast<std::size_t>(k) * result.inputs + j]);
    for (int j = 0; j < result.outputs; ++j) put(result.results[static_cast<std::size_t>(k) * result.outputs + j]);
    text += '\n';
  }
  return text;
}

}  // namespace client
