#include "server/store/training_curve.h"

#include <cmath>

void TrainingCurve::Add(const CurvePoint& point) {
  if ((int64(point.pass) - 1) % spacing_ != 0) {
    last_ = point;
    has_last_ = true;
    return;
  }
  has_last_ = false;
  kept_.push_back(point);
  if (kept_.size() <= kKeptBound) return;
  // Twice the spacing: keep the even places (pass 1 stays), and the newest pass as the last one if it goes.
  const CurvePoint newest = kept_.back();
  std::size_t to = 0;
  for (std::size_t from = 0; from < kept_.size(); from += 2) kept_[to++] = kept_[from];
  kept_.resize(to);
  spacing_ *= 2;
  if (kept_.back().pass != newest.pass) {
    last_ = newest;
    has_last_ = true;
  }
}

std::vector<CurvePoint> TrainingCurve::Points() const {
  std::vector<CurvePoint> all = kept_;
  if (has_last_) all.push_back(last_);
  if (all.size() <= kMaxPoints) return all;
  // The kept passes are evenly spaced but for the last one; pick the nearest to each even target.
  const double first = all.front().pass;
  const double span = double(all.back().pass) - first;
  std::vector<CurvePoint> points;
  points.reserve(kMaxPoints);
  std::size_t at = 0;
  for (std::size_t i = 0; i < kMaxPoints; ++i) {
    const double target = first + span * double(i) / double(kMaxPoints - 1);
    while (at + 1 < all.size() && std::fabs(all[at + 1].pass - target) <= std::fabs(all[at].pass - target)) ++at;
    points.push_back(all[at]);
  }
  points.back() = all.back();
  return points;
}
