// The learn's memory estimate against peaks measured through the real server (learn_memory_bench --calibrate,
// one learn in a fresh server, MiB above the idle server; for a memfd learn the server's own peak, without the
// caller's mapped pages): every estimate at or above its peak and at most 1.5 times it, on the trainer's arrays
// and, with the object path's estimate more, on the object path.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/learn_request.h"
#include "server/base/memory_budget.h"
#include "server/base/memory_estimate.h"

namespace {

// Pattern values that are never read: the estimate looks at their counts alone, so a memfd learn's span may
// lie over memory that is never touched (and so never made resident).
constexpr size_t kMostValues = size_t(60000) * 794;
const double* Untouched_Values() {
  static const std::unique_ptr<double[]> values(new double[kMostValues]);
  return values.get();
}

struct Case {
  std::vector<int32> layers;
  int32 patterns;
  bool mapped;
  bool object_path;
  double validation_fraction;  // 0: none
  bool warm_start;
  double measured_mib;
};

protocol::LearnRequest Request(const Case& c) {
  protocol::LearnRequest request;
  request.layers = c.layers;
  request.pattern_count = c.patterns;
  const size_t inputs = size_t(c.patterns) * size_t(c.layers.front());
  const size_t outputs = size_t(c.patterns) * size_t(c.layers.back());
  if (c.mapped) {
    request.data_inputs = {Untouched_Values(), inputs};
    request.data_outputs = {Untouched_Values() + inputs, outputs};
  } else {
    request.inputs.resize(inputs);
    request.outputs.resize(outputs);
  }
  if (c.validation_fraction > 0) request.validation_fraction = c.validation_fraction;
  if (c.warm_start) request.warm_start = 0;
  return request;
}

TEST(LearnMemoryEstimateTest, EveryEstimateIsAtOrAboveItsMeasuredPeakAndWithinHalfAgainOfIt) {
  const std::vector<Case> cases = {
      {{2, 4, 1}, 4, false, false, 0, false, 0.9},
      {{2, 4, 1}, 4, false, true, 0, false, 1.0},
      {{316, 316}, 1, false, false, 0, false, 9.5},
      {{1000, 1000}, 1, false, false, 0, false, 88.6},
      {{3162, 3162}, 1, false, false, 0, false, 904.7},
      {{10, 10000, 10}, 1, false, false, 0, false, 20.5},
      {{1000, 10}, 3000, false, false, 0, false, 46.2},
      {{1000, 1000, 10}, 100, false, true, 0, false, 296.7},
      {{784, 128, 10}, 10000, false, false, 0, false, 122.3},
      {{784, 128, 10}, 10000, true, false, 0, false, 8.8},
      {{784, 128, 10}, 60000, true, false, 0, false, 9.7},
      {{784, 128, 10}, 10000, true, false, 0.2, false, 73.7},
      {{784, 512, 256, 10}, 3500, false, true, 0, false, 155.7},
      {{784, 512, 256, 10}, 3500, false, false, 0, true, 137.1},
      {std::vector<int32>(200, 32), 100, false, false, 0, false, 19.5},
      {std::vector<int32>(200, 32), 100, false, true, 0, false, 63.5},
  };
  for (const Case& c : cases) {
    const protocol::LearnRequest request = Request(c);
    std::string shape;
    for (int32 size : c.layers) shape += (shape.empty() ? "" : ",") + std::to_string(size);
    SCOPED_TRACE(shape + ", " + std::to_string(c.patterns) + " patterns" + (c.mapped ? ", memfd" : "") +
                 (c.object_path ? ", object path" : "") + (c.warm_start ? ", warm start" : ""));
    int64 estimate = Learn_Memory_Estimate(request);
    if (c.object_path) estimate += Object_Path_Memory_Estimate(request);
    const double mib = double(estimate) / double(Mib_To_Bytes(1));
    EXPECT_GE(mib, c.measured_mib);
    EXPECT_LE(mib, 1.5 * c.measured_mib);
  }
}

// The object path builds about 170 bytes of objects a link beside the arrays and then writes their text: what
// it takes more is far above the arrays' own figure for a large network, and nothing for a warm start, whose
// loaded objects the learn holds from the start.
TEST(LearnMemoryEstimateTest, TheObjectPathTakesItsObjectsMoreExceptFromAWarmStart) {
  const Case large{{1000, 1000, 10}, 100, false, true, 0, false, 0};
  const protocol::LearnRequest request = Request(large);
  EXPECT_GT(Object_Path_Memory_Estimate(request), 2 * Learn_Memory_Estimate(request));
  EXPECT_GT(Object_Path_Memory_Estimate(request), int64(1010000) * 170);
  Case warm = large;
  warm.warm_start = true;
  EXPECT_EQ(Object_Path_Memory_Estimate(Request(warm)), 0);
  EXPECT_GT(Learn_Memory_Estimate(Request(warm)), Learn_Memory_Estimate(request) + int64(1010000) * 200);
}

}  // namespace
