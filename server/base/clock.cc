/*
 * Reads the wall clock, which can step back when set.
 */
#include "server/base/clock.h"

#include <ctime>

int64 Now_Nanoseconds() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return int64(now.tv_sec) * 1000000000 + now.tv_nsec;
}
