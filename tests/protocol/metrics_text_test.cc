// The Prometheus text of the metrics: what a shared store's server lacks, or a value of the wrong shape, is
// left out rather than written wrong.
#include "protocol/metrics.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace {

using namespace protocol;

// A histogram of `count` observations, all in its first bucket.
void Add_Histogram(BBusValue* metrics, const char* key, uint64 count, size_t buckets = std::size(kLatencyBounds) + 1) {
  BBusValue cumulative = BBusValue::Array("t");
  for (size_t i = 0; i < buckets; ++i) cumulative.AddItem(BBusValue::UInt64(count));
  metrics->AddValue(Buckets_Key(key).c_str(), cumulative);
  metrics->AddDouble(Sum_Key(key).c_str(), 0.0005 * double(count));
}

TEST(MetricsTextTest, EachMetricIsWrittenWithItsTypeAndWhatIsMissingOrMisshapenIsLeftOut) {
  BBusValue metrics = BBusValue::Dictionary();
  metrics.AddValue(kMetricThinks, BBusValue::UInt64(7));
  metrics.AddValue(kMetricWaitingThinks, BBusValue::UInt64(2));
  metrics.AddValue(kMetricLearnsStored, BBusValue::UInt32(1));  // not a 't'
  Add_Histogram(&metrics, kMetricThinkSeconds, 7);
  Add_Histogram(&metrics, kMetricLearnSeconds, 1, 3);  // too few buckets
  const std::string text = Metrics_Text(metrics);

  EXPECT_NE(text.find("# TYPE cogniflux_thinks_total counter\ncogniflux_thinks_total 7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# TYPE cogniflux_waiting_thinks gauge\ncogniflux_waiting_thinks 2\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE cogniflux_think_seconds histogram\ncogniflux_think_seconds_bucket{le=\"0.001\"} 7\n"),
            std::string::npos);
  EXPECT_NE(text.find("cogniflux_think_seconds_bucket{le=\"3600\"} 7\ncogniflux_think_seconds_bucket{le=\"+Inf\"} 7\n"
                      "cogniflux_think_seconds_sum 0.0035\ncogniflux_think_seconds_count 7\n"),
            std::string::npos);
  for (const char* absent : {"cogniflux_learns_stored", "cogniflux_learn_seconds", "cogniflux_store_networks",
                             "cogniflux_store_bytes", "cogniflux_busy_refusals"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  EXPECT_EQ(Metrics_Text(BBusValue::Dictionary()), "");
  EXPECT_EQ(Metrics_Text(BBusValue::String("not a dictionary")), "");
}

}  // namespace
