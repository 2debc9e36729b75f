/*
 * Writes a dictionary of metrics as Prometheus text, driven by one constant table. Metrics_Text
 * walks the table in order, looks each key up in the dictionary and writes a head and its samples,
 * handing histograms to Write_Histogram. A dictionary key without a row in the table is not
 * written. A missing or mistyped value drops its whole metric, head included.
 */
#include "protocol/metrics.h"

#include <charconv>

namespace protocol {

namespace {

// The kind decides lookup and name: a counter gains _total, a histogram is read from two derived
// keys. Help strings go out verbatim on one line, so they must hold no line break.
constexpr MetricDescription kMetrics[] = {
    {kMetricLearnsStarted, MetricKind::kCounter, "Learns served: stored, failed, cancelled and running"},
    {kMetricLearnsStored, MetricKind::kCounter, "Learns that stored their network"},
    {kMetricLearnsFailed, MetricKind::kCounter, "Learns that ended without storing, but for a cancel or the quit"},
    {kMetricLearnsCancelled, MetricKind::kCounter, "Learns stopped by a cancel or by the server quitting"},
    {kMetricLearnsRunning, MetricKind::kGauge, "Learns training now"},
    {kMetricLearnSeconds, MetricKind::kHistogram, "Time from a learn's start in a worker to its reply"},
    {kMetricThinks, MetricKind::kCounter, "Thinks served, answered OK or not"},
    {kMetricThinkErrors, MetricKind::kCounter, "Thinks not answered OK"},
    {kMetricThinkRows, MetricKind::kCounter, "Input vectors of the thinks answered OK"},
    {kMetricThinkSeconds, MetricKind::kHistogram, "Time from a think's start in a worker to its reply"},
    {kMetricBusyRefusals, MetricKind::kCounter, "Requests refused with Server busy"},
    {kMetricWaitingLearns, MetricKind::kGauge, "Learn requests waiting for a worker"},
    {kMetricWaitingThinks, MetricKind::kGauge, "Think requests waiting for a worker"},
    {kMetricStoreNetworks, MetricKind::kGauge, "Network files in the local store"},
    {kMetricStoreBytes, MetricKind::kGauge, "Bytes of the network files in the local store"},
    {kMetricReconcileFindings, MetricKind::kGauge,
     "What start-up found to mend in the store: leftovers, conflicts, files re-tagged, unplaced, unreadable or "
     "moved into lost+found, removals finished, a catalogue made anew"},
};

// Without a format, to_chars gives the shortest text that reads back as the same double, whatever
// the locale. That is at most 24 characters, so the buffer has room.
std::string Number(double value) {
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc() ? std::string(text, end) : "NaN";
}

void Head(std::string* out, const std::string& name, const MetricDescription& metric, const char* type) {
  *out += "# HELP " + name + " " + metric.help + "\n# TYPE " + name + " " + type + "\n";
}

void Write_Histogram(std::string* out, const std::string& name, const MetricDescription& metric,
                     const BBusValue& metrics) {
  BBusValue buckets;
  double sum = 0;
  // Everything is checked before the first write, so a histogram comes out whole or not at all.
  // The array must hold 18 counts: one for each of the 17 bounds, then the one for +Inf.
  if (metrics.FindValue(Buckets_Key(metric.key).c_str(), &buckets) != B_OK || buckets.Signature() != "at" ||
      buckets.CountItems() != int32(std::size(kLatencyBounds)) + 1 ||
      metrics.FindDouble(Sum_Key(metric.key).c_str(), &sum) != B_OK) {
    return;
  }
  Head(out, name, metric, "histogram");
  // Declared outside the loop because the last count read, the +Inf bucket's, is also the _count
  // sample. The counts arrive cumulative and are not summed here.
  uint64 count = 0;
  for (int32 i = 0; i < buckets.CountItems(); ++i) {
    buckets.ItemAt(i).GetUInt64(&count);
    const std::string bound = i < int32(std::size(kLatencyBounds)) ? Number(kLatencyBounds[i]) : "+Inf";
    *out += name + "_bucket{le=\"" + bound + "\"} " + std::to_string(count) + "\n";
  }
  *out += name + "_sum " + Number(sum) + "\n" + name + "_count " + std::to_string(count) + "\n";
}

}  // namespace

std::span<const MetricDescription> Metric_Descriptions() { return kMetrics; }

std::string Metrics_Text(const BBusValue& metrics) {
  std::string out;
  for (const MetricDescription& metric : kMetrics) {
    std::string name = std::string("cogniflux_") + metric.key;
    if (metric.kind == MetricKind::kHistogram) {
      Write_Histogram(&out, name, metric, metrics);
      continue;
    }
    BBusValue value;
    uint64 number = 0;
    if (metrics.FindValue(metric.key, &value) != B_OK || value.GetUInt64(&number) != B_OK) continue;
    // The suffix goes on before Head, so HELP, TYPE and sample share one name, such as
    // cogniflux_thinks_total.
    if (metric.kind == MetricKind::kCounter) name += "_total";
    Head(&out, name, metric, metric.kind == MetricKind::kCounter ? "counter" : "gauge");
    out += name + " " + std::to_string(number) + "\n";
  }
  return out;
}

}  // namespace protocol
