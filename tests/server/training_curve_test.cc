// The training curve: every pass while there are few, at most 1,000 evenly spread points when there are
// many, the first and the last pass always, and a bounded number of passes held.
#include "server/store/training_curve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

TrainingCurve Curve_Of(int32 passes) {
  TrainingCurve curve;
  for (int32 pass = 1; pass <= passes; ++pass) curve.Add(CurvePoint{pass, pass % 7, 1.0 / pass});
  return curve;
}

TEST(TrainingCurveTest, FewPassesAreAllKept) {
  EXPECT_TRUE(TrainingCurve().Points().empty());
  for (int32 passes : {1, 2, 999, 1000}) {
    const std::vector<CurvePoint> points = Curve_Of(passes).Points();
    ASSERT_EQ(points.size(), std::size_t(passes));
    for (int32 i = 0; i < passes; ++i) {
      EXPECT_EQ(points[i].pass, i + 1);
      EXPECT_EQ(points[i].learned, (i + 1) % 7);
      EXPECT_EQ(points[i].mean_squared_error, 1.0 / (i + 1));
    }
  }
}

TEST(TrainingCurveTest, ManyPassesGiveAThousandEvenlySpreadPoints) {
  // Just over the bound, on and off the doubling points, and ten million passes.
  for (int32 passes : {1001, 8001, 8002, 16001, 123457, 10000000}) {
    const TrainingCurve curve = Curve_Of(passes);
    EXPECT_LE(curve.Kept(), TrainingCurve::kKeptBound + 1) << passes;
    const std::vector<CurvePoint> points = curve.Points();
    ASSERT_EQ(points.size(), TrainingCurve::kMaxPoints) << passes;
    EXPECT_EQ(points.front().pass, 1);
    EXPECT_EQ(points.back().pass, passes);
    const double ideal = double(passes - 1) / double(TrainingCurve::kMaxPoints - 1);
    for (std::size_t i = 0; i < points.size(); ++i) {
      // Each point is a pass as it was added, and lies near its even place.
      EXPECT_EQ(points[i].learned, points[i].pass % 7);
      EXPECT_EQ(points[i].mean_squared_error, 1.0 / points[i].pass);
      const double target = 1.0 + ideal * double(i);
      EXPECT_LE(std::fabs(points[i].pass - target), std::max(0.5, ideal / 8)) << passes << " point " << i;
      if (i > 0) {
        EXPECT_GT(points[i].pass, points[i - 1].pass);
      }
    }
  }
}

}  // namespace
