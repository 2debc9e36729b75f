// The server's metrics: running totals, present counts and latency histograms, as the typed interface's
// property "Metrics" (an a{sv}, docs/dbus-api.md) holds them, and Metrics_Text, which writes them in the
// Prometheus text format, for the server's --metrics-address endpoint and `cogniflux metrics` alike.
//
// Every metric is one key of the dictionary, a 't' (uint64). A histogram K is two keys: K + "_buckets", an
// "at" of cumulative counts, one per bound of kLatencyBounds and then one of every observation, and K +
// "_sum", a 'd' (seconds). A key the dictionary lacks (the store's figures of a shared store) is left out of
// the text.
//
// Pure functions; any thread.
#pragma once

#include <span>
#include <string>

#include "platform/bus_value.h"

namespace protocol {

enum class MetricKind { kCounter, kGauge, kHistogram };

struct MetricDescription {
  const char* key;   // in the dictionary; in the text "cogniflux_" + key (+ "_total" for a counter)
  MetricKind kind;
  const char* help;  // the text's HELP line
};

// The keys of the metrics (Metric_Descriptions tells what each counts).
inline constexpr const char* kMetricLearnsStarted = "learns_started";
inline constexpr const char* kMetricLearnsStored = "learns_stored";
inline constexpr const char* kMetricLearnsFailed = "learns_failed";
inline constexpr const char* kMetricLearnsCancelled = "learns_cancelled";
inline constexpr const char* kMetricLearnsRunning = "learns_running";
inline constexpr const char* kMetricLearnSeconds = "learn_seconds";
inline constexpr const char* kMetricThinks = "thinks";
inline constexpr const char* kMetricThinkErrors = "think_errors";
inline constexpr const char* kMetricThinkRows = "think_rows";
inline constexpr const char* kMetricThinkSeconds = "think_seconds";
inline constexpr const char* kMetricBusyRefusals = "busy_refusals";
inline constexpr const char* kMetricWaitingLearns = "waiting_learns";
inline constexpr const char* kMetricWaitingThinks = "waiting_thinks";
inline constexpr const char* kMetricStoreNetworks = "store_networks";
inline constexpr const char* kMetricStoreBytes = "store_bytes";
inline constexpr const char* kMetricReconcileFindings = "reconcile_findings";
// The two keys of histogram `key`.
inline std::string Buckets_Key(const char* key) { return std::string(key) + "_buckets"; }
inline std::string Sum_Key(const char* key) { return std::string(key) + "_sum"; }

// The upper bounds of the latency histograms' buckets, in seconds.
inline constexpr double kLatencyBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                            0.5,   1,      2.5,   5,    10,    30,    60,  300, 3600};

// The metrics, in the order the text gives them.
std::span<const MetricDescription> Metric_Descriptions();

// `metrics` (the a{sv} of the property) in the Prometheus text format (version 0.0.4): for each metric its
// HELP and TYPE lines and its samples. A key of the wrong type is left out as a missing one is.
std::string Metrics_Text(const BBusValue& metrics);

}  // namespace protocol
