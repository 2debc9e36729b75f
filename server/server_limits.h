// ServerLimits: the bounds the server puts on every learn request, set once from the command line.
//
// main fills server_limits before the application object is made; afterwards it is only read, by any
// thread.
#pragma once

#include "platform/support_defs.h"

struct ServerLimits {
  int32 max_patterns = 3500;           // --max-patterns: patterns in one learn request
  double max_training_seconds = 3600;  // --max-training-seconds: training time of one learn request
};

extern ServerLimits server_limits;
