// `cogniflux metrics`: the server's metrics (the typed interface's Metrics property) printed in the Prometheus
// text format, as the server's --metrics-address endpoint serves them (protocol/metrics.h).
//
// Main thread.
#pragma once

namespace client {

// Reaches the server (starting it through the bus when it is installed), reads the property and prints the
// text; returns 0, or 1 with one line on standard error when the server does not answer within
// `timeout_seconds` (0: no limit) or answers with an error.
int Run_Metrics(double timeout_seconds);

}  // namespace client
