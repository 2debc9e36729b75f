/*
 * Scales draws from rand() into a range and holds the mutex callers share.
 */
#include "core/random.h"

#include <cstdlib>

double Random(double low, double high) { return Random_From_Draw(std::rand(), low, high); }

double Random_From_Draw(int r, double low, double high) {
  // A draw of 2147483647 becomes 0, keeping x below 1.
  r = r % 2147483647;
  double x = static_cast<double>(r) / 2147483647.0;
  return low + (high - low) * x;
}

std::mutex& Random_Mutex() {
  static std::mutex mutex;
  return mutex;
}
