// Curve_Svg: the picture of a stored network's training curve, for `cogniflux curve`.
//
// The curve is the lineage's "curve" ([[pass, learned, error], ...], at most 1000 passes spread over the
// training; server/store/training_curve.h), read with the lineage's tolerance, pattern count, tolerated failures,
// origin and "stopped_at_bound". The picture has two panels over one pass axis: the mean squared error of
// each pass (on a logarithmic scale when it spans two decades or more), with the square of the tolerance
// marked, and the patterns learned in each pass, with the count that ends training marked; the last pass is
// marked as where training converged or stopped at its bound. A learn with validation has points of four
// figures, [pass, learned, error, validation error]: the error panel then also draws the validation error,
// and marks the lineage's "best_pass"; a curve without them is drawn as it always was. Every axis is
// labelled. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace client {

struct CurvePicture {
  struct Point {
    std::int64_t pass = 0;
    std::int64_t learned = 0;
    double error = 0;
    std::optional<double> validation_error;
  };
  std::vector<Point> points;  // in pass order
  std::optional<std::int64_t> patterns;
  std::optional<double> tolerance;
  std::optional<std::int64_t> tolerated_failures;
  std::optional<std::string> origin;  // "trained" or "imported"
  bool stopped_at_bound = false;
  std::optional<std::int64_t> best_pass;  // with validation errors only
  std::string title;  // the picture's heading
};

// Reads the picture's figures from a lineage's JSON text (the export's, with "curve"). False with *error
// when the text is not a JSON object, or it has no curve of at least one point (a network stored before
// curves were kept, or imported without one), or a point is not [pass, learned, error] of numbers, perhaps
// with a fourth, its validation error.
bool Read_Curve_Picture(const std::string& lineage, CurvePicture* picture, std::string* error);

// The SVG document. REQUIRES: picture.points is not empty.
std::string Curve_Svg(const CurvePicture& picture);

}  // namespace client
