// The training loop of the learn worker: passes over the patterns until they are learned or a bound ends it.
//
// A pass presents every pattern once, in table order (forward run, targets, back-propagation); a pattern
// is learned in a pass when every output of its forward run is strictly within the tolerance of its target.
// Training ends after the first pass in which at most `tolerated_failures` patterns were not learned (0: all
// of them learned). It also ends, unconverged, after `max_passes` passes (when not 0) or once the monotonic
// clock passes `deadline`; both are looked at only between passes.
//
// Train_Network trains through Fast_Trainer (backprop/fast_trainer.h), whose numbers are those of the object
// path (Train_Pass) bit for bit, and leaves the network's objects up to date when it returns. It works on the
// caller's network and patterns and keeps nothing; it draws no random numbers.
// It runs on the caller's thread and calls `after_pass` there after every pass.
#pragma once

#include <functional>

#include "backprop/cogniflux_network.h"
#include "core/configuration.h"
#include "platform/support_defs.h"

struct TrainingLimits {
  int32 max_passes = 0;                     // 0: no bound on the passes
  bigtime_t deadline = B_INFINITE_TIMEOUT;  // in system_time() microseconds
  int32 tolerated_failures = 0;
};

struct TrainingResult {
  bool converged = false;
  int32 passes = 0;     // passes trained
  int32 unlearned = 0;  // patterns not learned in the last pass
};

// Called after each pass with the pass number (from 1) and the patterns learned in it.
using PassObserver = std::function<void(int32 pass, int32 learned)>;

TrainingResult Train_Network(Server_Network& network, Configuration* const* patterns, int32 count, double tolerance,
                             const TrainingLimits& limits, const PassObserver& after_pass);
