/*
 * Reads a training curve from a network's lineage JSON and draws it as an SVG with two stacked
 * panels, the error above and the count of learned patterns below, over one pass axis.
 * Read_Curve_Picture checks the JSON and fills a CurvePicture; Curve_Svg turns that into elements,
 * using Scale objects to convert values to pixels. Curve_Svg needs at least one point, which a
 * successful read guarantees. SVG paints in document order, so the sequence of drawing calls
 * decides what covers what: grid, dashed marks, curves, then the marks' labels.
 */
#include "client/curve_svg.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "client/svg_document.h"

namespace client {
namespace {

using Json = nlohmann::json;

// The picture's layout, in pixels.
constexpr double kWidth = 820;
constexpr double kHeight = 630;
constexpr double kLeft = 90;
constexpr double kRight = kWidth - 40;
constexpr double kErrorTop = 70;
constexpr double kErrorBottom = 300;
constexpr double kLearnedTop = 350;
constexpr double kLearnedBottom = 550;

// The caption in Curve_Svg names the error and validation colours in words (red, orange), so a
// change here needs a change there.
const char* const kErrorColour = "#c8322d";
const char* const kLearnedColour = "#1f5fbf";
const char* const kMarkColour = "#2a8a3e";
const char* const kValidationColour = "#e08a1e";

// A tick label: a whole number as such, else three significant digits.
std::string Tick_Text(double value) {
  // The bound keeps the cast within the range of int64. 20.0 becomes "20", while 0.25 goes to
  // Significant.
  if (value == std::floor(value) && std::fabs(value) < 1e15) return std::to_string(std::int64_t(value));
  return Significant(value, 3);
}

// About `count` round values (1, 2 or 5 times a power of ten apart) from `low` to `high`.
std::vector<double> Nice_Ticks(double low, double high, int count, double least_step = 0) {
  // The span, or else least_step, must be positive, since the logarithm of raw is taken next. A
  // least_step of 1 keeps ticks for counts on whole numbers. For 0 to 820 with count 8, raw is
  // 102.5 and the magnitude 100, so the step becomes 200 and the ticks 0, 200, 400, 600 and 800.
  const double raw = std::max((high - low) / count, least_step);
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double step = magnitude;
  // The factor 10 covers a raw step above five magnitudes: 0.7 has magnitude 0.1 and gets step 1.
  for (const double factor : {1.0, 2.0, 5.0, 10.0}) {
    step = factor * magnitude;
    if (step >= raw) break;
  }
  std::vector<double> ticks;
  // Starts at the first multiple of the step that is not below low. The small slack keeps a last
  // tick that repeated addition has pushed just past high.
  for (double tick = std::ceil(low / step) * step; tick <= high + step * 1e-9; tick += step) ticks.push_back(tick);
  return ticks;
}

// A mapping of values onto a range of pixels, linear or by the logarithm.
class Scale {
 public:
  // For a logarithmic scale low and high are exponents of ten, although operator() still takes the
  // plain value. They must differ, because the mapping divides by their distance. from_pixel
  // belongs to low and may be the larger one: the vertical axes pass the bottom first, so that
  // greater values rise.
  Scale(double low, double high, double from_pixel, double to_pixel, bool logarithmic)
      : low_(low), high_(high), from_(from_pixel), to_(to_pixel), log_(logarithmic) {}
  double operator()(double value) const {
    double v = value;
    // Zero has no logarithm, so such a value is put at the low end of the axis.
    if (log_) v = value > 0 ? std::log10(value) : low_;
    // Values outside the range land on the edge, which keeps curves and marks inside their panel.
    v = std::clamp(v, low_, high_);
    // With exponents -4 to 0 on pixels 300 to 70, the value 0.01 becomes -2, half of the way, and
    // lands on pixel 185.
    return from_ + (v - low_) / (high_ - low_) * (to_ - from_);
  }
  bool Logarithmic() const { return log_; }
  double Low() const { return low_; }
  double High() const { return high_; }

 private:
  double low_, high_, from_, to_;
  bool log_;
};

// The error axis: logarithmic when the positive errors (and the tolerance's square) span two decades.
Scale Error_Scale(const CurvePicture& picture, std::optional<double> mark) {
  // HUGE_VAL stands for "no positive figure seen yet"; zeros are left out of least because a
  // logarithmic axis cannot show them.
  double least = HUGE_VAL;
  double most = 0;
  for (const CurvePicture::Point& point : picture.points) {
    // A point without a validation error offers its training error twice, which changes neither
    // extreme.
    for (const double figure : {point.error, point.validation_error.value_or(point.error)}) {
      if (figure > 0) least = std::min(least, figure);
      most = std::max(most, figure);
    }
  }
  // Counting the mark in keeps its dashed line at its true height even when every error lies on
  // one side of it.
  if (mark && *mark > 0) {
    least = std::min(least, *mark);
    most = std::max(most, *mark);
  }
  // Errors from 0.002 to 0.3 have a ratio of 150, so the axis is logarithmic and its ends are
  // widened to whole decades: exponents -3 to 0, that is 0.001 to 1.
  if (most > 0 && least < HUGE_VAL && most / least >= 100) {
    double low = std::floor(std::log10(least));
    double high = std::ceil(std::log10(most));
    if (high <= low) high = low + 1;
    return Scale(low, high, kErrorBottom, kErrorTop, true);
  }
  // Leaves five per cent of headroom, so a largest error of 0.2 gives an axis to 0.21. When every
  // error is 0 the axis ends at 1, which avoids an empty range.
  return Scale(0, most > 0 ? most * 1.05 : 1, kErrorBottom, kErrorTop, false);
}

void Frame(SvgDocument* svg, double top, double bottom) {
  svg->Rect(kLeft, top, kRight - kLeft, bottom - top, "fill=\"none\" stroke=\"#444\" stroke-width=\"1\"");
}

void Y_Tick(SvgDocument* svg, double y, const std::string& label) {
  svg->Line(kLeft, y, kRight, y, "stroke=\"#ddd\" stroke-width=\"1\"");
  svg->Line(kLeft - 5, y, kLeft, y, "stroke=\"#444\" stroke-width=\"1\"");
  svg->Text(kLeft - 8, y + 4, label, "text-anchor=\"end\"");
}

void Y_Label(SvgDocument* svg, double top, double bottom, const std::string& label) {
  const double y = (top + bottom) / 2;
  // The rotation's centre repeats the text's own position; if the two differed, the label would
  // swing away from its panel.
  svg->Text(24, y, label, "text-anchor=\"middle\" font-size=\"13\" transform=\"rotate(-90 24 " + Svg_Number(y) + ")\"");
}

}  // namespace

// Works on a local copy and assigns *picture only at the end, so a failure leaves the caller's
// picture as it was. The title is the caller's and is carried over.
bool Read_Curve_Picture(const std::string& lineage, CurvePicture* picture, std::string* error) {
  const Json object = Json::parse(lineage, nullptr, false);
  if (!object.is_object()) {
    *error = "the network's lineage is not a JSON object";
    return false;
  }
  CurvePicture read;
  read.title = picture->title;
  const auto curve = object.find("curve");
  // An empty curve is refused here because Curve_Svg reads the last point without a check.
  if (curve == object.end() || !curve->is_array() || curve->empty()) {
    *error = "the network's lineage has no training curve (it was stored before curves were kept, or imported "
             "without one)";
    return false;
  }
  for (const Json& point : *curve) {
    // The size is tested before the elements are indexed, since reading past the end of a const
    // JSON array is undefined.
    if (!point.is_array() || point.size() < 3 || point.size() > 4 || !point[0].is_number() ||
        !point[1].is_number() || !point[2].is_number() || (point.size() == 4 && !point[3].is_number())) {
      *error = "the network's training curve holds a point that is not [pass, learned, error] or [pass, learned, "
               "error, validation error]";
      return false;
    }
    read.points.push_back({point[0].get<std::int64_t>(), point[1].get<std::int64_t>(), point[2].get<double>(),
                           point.size() == 4 ? std::optional<double>(point[3].get<double>()) : std::nullopt});
  }
  // An absent key or a value of another type gives nullopt rather than an error: the curve is
  // still drawn, only without the mark that depends on it. A number written as 12.0 is not an
  // integer here.
  auto integer = [&object](const char* key) -> std::optional<std::int64_t> {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
  };
  read.patterns = integer("patterns");
  read.tolerated_failures = integer("tolerated_failures");
  const auto tolerance = object.find("tolerance");
  if (tolerance != object.end() && tolerance->is_number()) read.tolerance = tolerance->get<double>();
  const auto origin = object.find("origin");
  if (origin != object.end() && origin->is_string()) read.origin = origin->get<std::string>();
  const auto stopped = object.find("stopped_at_bound");
  read.stopped_at_bound = stopped != object.end() && stopped->is_boolean() && stopped->get<bool>();
  // Tests whether a validation error is present, not its value, so 0 counts too. Without any,
  // best_pass stays empty and its line is not drawn.
  if (std::any_of(read.points.begin(), read.points.end(), [](const auto& p) { return p.validation_error; })) {
    read.best_pass = integer("best_pass");
  }
  *picture = read;
  return true;
}

std::string Curve_Svg(const CurvePicture& picture) {
  SvgDocument svg(kWidth, kHeight, picture.title.empty() ? "training curve" : picture.title);
  svg.Text(kWidth / 2, 30, picture.title.empty() ? "Training curve" : picture.title,
           "text-anchor=\"middle\" font-size=\"16\" font-weight=\"bold\"");

  // Takes the last point's pass as the end of the axis, which relies on the points being in pass
  // order; a higher pass earlier on would be clamped to the right edge. The minimum of 1 below
  // keeps the axis from being empty when that pass is 0.
  const std::int64_t last_pass = picture.points.back().pass;
  const double pass_high = double(std::max<std::int64_t>(last_pass, 1));
  const Scale x(0, pass_high, kLeft, kRight, false);

  // The error panel, with the square of the tolerance: an error below it means outputs close to their targets.
  const std::optional<double> mark =
      picture.tolerance ? std::optional<double>(*picture.tolerance * *picture.tolerance) : std::nullopt;
  // The mark is squared to match the mean squared error on this axis: a tolerance of 0.4 is drawn
  // at 0.16.
  const Scale error = Error_Scale(picture, mark);
  Frame(&svg, kErrorTop, kErrorBottom);
  if (error.Logarithmic()) {
    // Both ends are whole exponents on a logarithmic axis, so the casts lose nothing. Up to 15
    // decades each one gets a tick; 16 to 23 get every second.
    const int decades = int(error.High() - error.Low());
    const int every = std::max(1, decades / 8);
    for (int e = int(error.Low()); e <= int(error.High()); e += every) Y_Tick(&svg, error(std::pow(10.0, e)), Tick_Text(std::pow(10.0, e)));
  } else {
    for (const double tick : Nice_Ticks(0, error.High(), 5)) Y_Tick(&svg, error(tick), Tick_Text(tick));
  }
  Y_Label(&svg, kErrorTop, kErrorBottom, error.Logarithmic() ? "mean squared error (log scale)" : "mean squared error");

  // The learned panel, with the count that ends training.
  std::int64_t most_learned = 1;
  for (const CurvePicture::Point& point : picture.points) most_learned = std::max(most_learned, point.learned);
  // The full pattern count as the top shows how much of the set was learned. Without a positive
  // count the highest learned figure is used, which starts at 1 and so keeps the range from being
  // empty.
  const double learned_high = double(picture.patterns && *picture.patterns > 0 ? *picture.patterns : most_learned);
  const Scale learned(0, learned_high, kLearnedBottom, kLearnedTop, false);
  Frame(&svg, kLearnedTop, kLearnedBottom);
  for (const double tick : Nice_Ticks(0, learned_high, 5, 1)) Y_Tick(&svg, learned(tick), Tick_Text(tick));
  Y_Label(&svg, kLearnedTop, kLearnedBottom, "patterns learned");

  // The pass axis, under both panels.
  for (const double tick : Nice_Ticks(0, pass_high, 8, 1)) {
    // Both panels get tick marks, but the numbers stand only under the lower one.
    for (const double bottom : {kErrorBottom, kLearnedBottom}) {
      svg.Line(x(tick), bottom, x(tick), bottom + 5, "stroke=\"#444\" stroke-width=\"1\"");
    }
    svg.Text(x(tick), kLearnedBottom + 20, Tick_Text(tick), "text-anchor=\"middle\"");
  }
  svg.Text((kLeft + kRight) / 2, kLearnedBottom + 45, "pass", "text-anchor=\"middle\" font-size=\"13\"");

  // The marks' lines under the curves, their labels over them.
  struct Label {
    double x, y;
    std::string text, anchor;
  };
  // Collected now and written after the curves, so that no curve is painted over a label.
  std::vector<Label> labels;
  const std::string dashed = std::string("stroke=\"") + kMarkColour + "\" stroke-width=\"1.5\" stroke-dasharray=\"6 4\"";
  if (mark) {
    const double y = error(*mark);
    svg.Line(kLeft, y, kRight, y, dashed);
    // In the panel's top right corner, where a falling error seldom runs.
    labels.push_back({kRight - 6, kErrorTop + 18,
                      "dashed: the square of the tolerance " + Tick_Text(*picture.tolerance) + ", " + Tick_Text(*mark),
                      "end"});
  }
  if (picture.patterns) {
    // With 150 patterns and 5 tolerated failures the line stands at 145; an absent tolerance of
    // failures counts as 0.
    const std::int64_t needed = *picture.patterns - picture.tolerated_failures.value_or(0);
    const double y = learned(double(needed));
    svg.Line(kLeft, y, kRight, y, dashed);
    // In the bottom right corner, where a rising count seldom runs.
    labels.push_back({kRight - 6, kLearnedBottom - 10,
                      "dashed: training ends at " + std::to_string(needed) + " of " +
                          std::to_string(*picture.patterns) + " learned",
                      "end"});
  }
  const std::string pass = std::to_string(last_pass);
  // Stopping at the bound takes precedence over the origin. Only the origin "trained" is reported
  // as converged; anything else gets the neutral wording.
  const std::string end = picture.stopped_at_bound                                  ? "stopped at the bound at pass " + pass
                          : picture.origin && *picture.origin == "trained" ? "converged at pass " + pass
                                                                                    : "last pass " + pass;
  svg.Line(x(double(last_pass)), kErrorTop - 10, x(double(last_pass)), kLearnedBottom, dashed);
  // Anchored at its end so that the text runs to the left, since the last pass normally lies on
  // the right edge of the panels.
  labels.push_back({x(double(last_pass)) - 4, kErrorTop - 14, end, "end"});
  if (picture.best_pass) {
    // The pass whose network was stored, under the error panel's top left corner.
    const double at = x(double(*picture.best_pass));
    svg.Line(at, kErrorTop, at, kErrorBottom, std::string("stroke=\"") + kValidationColour +
                                                 "\" stroke-width=\"1.5\" stroke-dasharray=\"2 3\"");
    labels.push_back({at + 4, kErrorBottom - 8, "best pass " + std::to_string(*picture.best_pass) + ", stored",
                      "start"});
  }

  std::vector<std::pair<double, double>> errors;
  std::vector<std::pair<double, double>> counts;
  for (const CurvePicture::Point& point : picture.points) {
    errors.emplace_back(x(double(point.pass)), error(point.error));
    counts.emplace_back(x(double(point.pass)), learned(double(point.learned)));
  }
  svg.Polyline(errors, std::string("stroke=\"") + kErrorColour + "\" stroke-width=\"1.8\"");
  std::vector<std::pair<double, double>> validation;
  for (const CurvePicture::Point& point : picture.points) {
    // Points without a validation error are skipped, so the line joins the neighbours on either
    // side of a gap.
    if (point.validation_error) validation.emplace_back(x(double(point.pass)), error(*point.validation_error));
  }
  if (!validation.empty()) {
    svg.Polyline(validation, std::string("stroke=\"") + kValidationColour + "\" stroke-width=\"1.8\"");
    svg.Text(kLeft + 6, kErrorTop + 18, "red: the training patterns' error; orange: the validation patterns'",
             std::string("fill=\"") + kValidationColour +
                 "\" stroke=\"white\" stroke-width=\"3\" paint-order=\"stroke\"");
  }
  svg.Polyline(counts, std::string("stroke=\"") + kLearnedColour + "\" stroke-width=\"1.8\"");
  if (picture.points.size() == 1) {  // a line of one point shows nothing
    svg.Circle(errors[0].first, errors[0].second, 3, std::string("fill=\"") + kErrorColour + "\"");
    svg.Circle(counts[0].first, counts[0].second, 3, std::string("fill=\"") + kLearnedColour + "\"");
  }
  // A white halo keeps a label readable where a curve runs under it.
  for (const Label& label : labels) {
    svg.Text(label.x, label.y, label.text,
             "text-anchor=\"" + label.anchor + "\" fill=\"" + kMarkColour +
                 "\" stroke=\"white\" stroke-width=\"3\" paint-order=\"stroke\"");
  }
  // The curve can hold fewer points than there were passes, so the footer gives both, such as "200
  // of 5000 passes drawn".
  svg.Text(kLeft, kHeight - 12,
           std::to_string(picture.points.size()) + " of " + std::to_string(last_pass) + " passes drawn",
           "fill=\"#666\" font-size=\"11\"");
  return svg.Finish();
}

}  // namespace client
