/*
 * Sorts each finished request by the opening words of its outcome text and adds it to one
 * process-wide set of counters and latency histograms. Count_Request_Ending reads the text before
 * it takes the mutex, then changes counter and histogram together under it. Request_Totals copies
 * the whole set under the same mutex, so a reader never sees a request half counted.
 */
#include "server/base/request_totals.h"

#include <cstdio>
#include <iterator>

#include "platform/mutex.h"
#include "protocol/cogniflux1_interface.h"
#include "protocol/metrics.h"
#include "protocol/protocol.h"

namespace {

BMutex g_totals_mutex;
RequestTotals g_totals GUARDED_BY(g_totals_mutex);

// The caller holds g_totals_mutex. A duration above the last bound enters no slot and shows only
// in count and sum, so count less the slots' total is the number of those slow requests.
void Observe(LatencyHistogram* histogram, bigtime_t duration) {
  const double seconds = double(duration) / 1e6;
  if (histogram->at_or_below.empty()) histogram->at_or_below.assign(std::size(protocol::kLatencyBounds), 0);
  for (size_t i = 0; i < std::size(protocol::kLatencyBounds); ++i) {
    if (seconds <= protocol::kLatencyBounds[i]) {
      ++histogram->at_or_below[i];
      break;
    }
  }
  ++histogram->count;
  histogram->sum += seconds;
}

// The text of an error outcome ('error "TEXT" ...'), or "" for another outcome.
std::string Error_Text(const std::string& outcome) {
  static const std::string kError = "error \"";
  if (outcome.rfind(kError, 0) != 0) return "";
  const size_t end = outcome.find('"', kError.size());
  // Without a closing quote `end` is npos, and substr cuts the oversized length down to the rest
  // of the text.
  return outcome.substr(kError.size(), end - kError.size());
}

}  // namespace

void Count_Request_Ending(const std::string& kind, const std::string& outcome, bigtime_t duration) {
  if (outcome.rfind("a repeat of request", 0) == 0) return;
  const std::string error = Error_Text(outcome);
  const std::string error_name = error.empty() ? "" : protocol::Error_Name_For(error);
  const bool ok = outcome.rfind("OK", 0) == 0;
  BMutexLocker lock(g_totals_mutex);
  // Tested before the kind, so a busy refusal of any kind is counted here and its time reaches no
  // histogram.
  if (error_name == protocol::kErrorBusy) {
    ++g_totals.busy_refusals;  // never served, so no learn or think of the totals
    return;
  }
  if (kind == "learn") {
    if (ok) {
      ++g_totals.learns_stored;
    } else if (error_name == protocol::kErrorCancelled || error_name == protocol::kErrorQuitting) {
      ++g_totals.learns_cancelled;
    } else {
      ++g_totals.learns_failed;
    }
    Observe(&g_totals.learn_latency, duration);
  } else if (kind == "think") {
    ++g_totals.thinks;
    long long rows = 0;
    // The think's line tells how many input vectors it ran: "OK, 4 schemes on generation 0".
    if (!ok) {
      ++g_totals.think_errors;
    } else if (std::sscanf(outcome.c_str(), "OK, %lld scheme", &rows) == 1 && rows > 0) {
      g_totals.think_rows += uint64(rows);
    }
    Observe(&g_totals.think_latency, duration);
  }
}

RequestTotals Request_Totals() {
  BMutexLocker lock(g_totals_mutex);
  RequestTotals totals = g_totals;
  // Until its first observation a histogram has no slots; the copy gets zeros, so readers find one
  // slot per bound.
  for (LatencyHistogram* histogram : {&totals.learn_latency, &totals.think_latency}) {
    if (histogram->at_or_below.empty()) histogram->at_or_below.assign(std::size(protocol::kLatencyBounds), 0);
  }
  return totals;
}
