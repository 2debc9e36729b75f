// Scaling: each input column, and each target of a regression, mapped to [0, 1] from the smallest and largest
// value the training data holds, and the mapping kept as annotations of the network
// ("scale_inputs=LOW:HIGH,LOW:HIGH,..." and "scale_targets=..."), so that think maps its inputs the same way
// and its outputs back to the user's units.
//
// A column of one value maps to 0.5 and back to that value. The numbers of the annotations are in their
// shortest round-trip form, so think maps exactly as learn did. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace client {

inline constexpr const char* kScaleInputsKey = "scale_inputs";
inline constexpr const char* kScaleTargetsKey = "scale_targets";

struct ColumnRange {
  double low = 0;
  double high = 0;
  bool operator==(const ColumnRange&) const = default;
};

// The smallest and largest value of each column of `rows` (at least one row, all of one width).
std::vector<ColumnRange> Measure_Columns(const std::vector<std::vector<double>>& rows);

// The first column whose range is wider than the largest double (high - low is infinite), or -1.
int Too_Wide_Column(const std::vector<ColumnRange>& ranges);

// value in the range's units to [0, 1] (outside it for a value outside the range), and back.
double Scale_Value(const ColumnRange& range, double value);
double Unscale_Value(const ColumnRange& range, double scaled);

// Scales the first ranges.size() values of every row (a row may be longer; its other values stay).
void Scale_Rows(const std::vector<ColumnRange>& ranges, std::vector<std::vector<double>>* rows);

// The annotation's value for `ranges`, and back; Decode is false for a text that Encode cannot give.
std::string Encode_Ranges(const std::vector<ColumnRange>& ranges);
bool Decode_Ranges(std::string_view text, std::vector<ColumnRange>* ranges);

}  // namespace client
