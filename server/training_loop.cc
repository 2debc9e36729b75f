#include "server/training_loop.h"

#include <cstdint>

#include "backprop/training_pass.h"
#include "platform/os.h"

TrainingResult Train_Network(Server_Network& network, Configuration* const* patterns, int32 count,
                             double tolerance, const TrainingLimits& limits, const PassObserver& after_pass) {
  TrainingResult result;
  if (count <= 0) {
    result.converged = true;
    return result;
  }
  for (;;) {
    const int32 learned = Train_Pass(network, patterns, count, tolerance);
    ++result.passes;
    result.unlearned = count - learned;
    if (after_pass) after_pass(result.passes, learned);
    if (result.unlearned <= limits.tolerated_failures) {
      result.converged = true;
      return result;
    }
    // The pass count is reported as a 'LONG', so it also ends training before it would overflow.
    if ((limits.max_passes > 0 && result.passes >= limits.max_passes) || result.passes == INT32_MAX ||
        system_time() >= limits.deadline) {
      return result;
    }
  }
}
