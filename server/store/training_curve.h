// TrainingCurve: the figures of a training's passes, thinned as they come so that its memory stays bounded
// however many passes there are, and given back as at most kMaxPoints points spread evenly over the passes.
//
// Add takes every pass in order (pass numbers 1, 2, 3, ...). The curve keeps the passes 1, 1 + s, 1 + 2s, ...
// for a spacing s that starts at 1 and doubles (dropping every other kept pass) whenever more than
// kKeptBound passes are kept, and always the last pass added. Points() picks at most kMaxPoints of them:
// all when there are no more; else, for each of kMaxPoints targets spread evenly from the first pass to the
// last, the kept pass nearest to it. The first and the last pass are always among the points, and each point
// lies within s / 2 passes of its target (and once the curve has thinned, s is at most a quarter of the
// distance between targets).
//
// A curve is a value: copyable, used by one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/support_defs.h"

struct CurvePoint {
  int32 pass = 0;                   // from 1
  int32 learned = 0;                // patterns learned in the pass
  double mean_squared_error = 0.0;  // of the pass (Pass_Figures::Mean_Squared_Error)
  // With validation patterns: the mean squared error on them of the pass's network (backprop/evaluation.h).
  std::optional<double> validation_error = std::nullopt;
};

class TrainingCurve {
 public:
  static constexpr std::size_t kMaxPoints = 1000;
  static constexpr std::size_t kKeptBound = 8 * kMaxPoints;

  // The next pass; its number must be one more than the last one added (1 for the first).
  void Add(const CurvePoint& point);
  // At most kMaxPoints points in ascending pass order, as described above; empty before the first Add.
  std::vector<CurvePoint> Points() const;
  // How many passes the curve holds now (at most kKeptBound + 1), for checking its bound.
  std::size_t Kept() const { return kept_.size() + (has_last_ ? 1 : 0); }

 private:
  std::vector<CurvePoint> kept_;  // passes 1, 1 + spacing_, ...
  int64 spacing_ = 1;
  CurvePoint last_;               // the last pass added when it is not in kept_
  bool has_last_ = false;
};
