#include "server/training_loop.h"

#include <cstdint>

#include "backprop/fast_trainer.h"
#include "platform/os.h"

TrainingResult Train_Network(Server_Network& network, Configuration* const* patterns, int32 count, double tolerance,
                             const TrainingLimits& limits, const PassObserver& after_pass) {
  TrainingResult result;
  if (count <= 0) {
    result.converged = true;
    return result;
  }
  // The fast trainer gives the object path's numbers bit for bit (backprop/training_pass.h is the
  // reference); the network's objects are brought up to date by Write_Back before it is returned.
  Fast_Trainer trainer(network);
  for (;;) {
    const int32 learned = trainer.Train_Pass(patterns, count, tolerance);
    ++result.passes;
    result.unlearned = count - learned;
    if (after_pass) after_pass(result.passes, learned);
    if (result.unlearned <= limits.tolerated_failures) {
      result.converged = true;
      break;
    }
    // The pass count is reported as a 'LONG', so it also ends training before it would overflow.
    if ((limits.max_passes > 0 && result.passes >= limits.max_passes) || result.passes == INT32_MAX ||
        system_time() >= limits.deadline) {
      break;
    }
  }
  trainer.Write_Back();
  return result;
}
