// The real-time clock the store stamps its networks with.
//
// Thread rules: any thread.
#pragma once

#include "platform/support_defs.h"

// The real-time clock in nanoseconds since 1970.
int64 Now_Nanoseconds();
