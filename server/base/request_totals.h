// The running totals of the requests since the server started, for its metrics (protocol/metrics.h): the
// learns stored, failed and cancelled, the thinks, their errors and rows, the refusals for a busy server,
// and the latency histograms of learns and thinks.
//
// Every request ends in one log record (server/base/request_log.h), so the log counts them: RequestLog::Finish
// calls Count_Request_Ending with the request's kind, outcome and time. A repeat answered from the ledger is
// not counted again.
//
// Any thread; the totals are taken together under one mutex.
#pragma once

#include <string>
#include <vector>

#include "platform/support_defs.h"

// One histogram over protocol::kLatencyBounds: the observations at or below each bound (not cumulative), and
// their number and sum.
struct LatencyHistogram {
  std::vector<uint64> at_or_below;  // one per bound, those no larger than it and larger than the one before
  uint64 count = 0;
  double sum = 0;  // seconds
};

struct RequestTotals {
  uint64 learns_stored = 0;
  uint64 learns_failed = 0;
  uint64 learns_cancelled = 0;
  uint64 thinks = 0;
  uint64 think_errors = 0;
  uint64 think_rows = 0;
  uint64 busy_refusals = 0;
  LatencyHistogram learn_latency;
  LatencyHistogram think_latency;
};

// Counts a request's ending: `kind` and `outcome` as its log line gives them, `duration` in microseconds.
void Count_Request_Ending(const std::string& kind, const std::string& outcome, bigtime_t duration);
// The totals so far.
RequestTotals Request_Totals();
