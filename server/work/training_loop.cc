#include "server/work/training_loop.h"

#include <cstdint>
#include <locale>
#include <sstream>

#include "backprop/fast_trainer.h"
#include "platform/os.h"
#include "server/base/request_log.h"
#include "server/work/network_ids.h"

namespace {

bool Stop_Set(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

// The passes, each made by `pass` (which gives its Pass_Figures) on the trainer, which gives the object
// path's numbers bit for bit (backprop/training_pass.h is the reference).
template <typename Pass>
TrainingResult Train_Passes(int32 count, const TrainingLimits& limits, const PassObserver& after_pass,
                            const std::atomic<bool>* stop, const Pass& pass) {
  TrainingResult result;
  if (count <= 0) {
    result.converged = true;
    return result;
  }
  for (;;) {
    const Pass_Figures figures = pass();
    if (figures.trained < count) {
      result.stopped = true;
      result.stopped_pass_patterns = figures.trained;
      break;
    }
    ++result.passes;
    result.unlearned = count - figures.learned;
    result.mean_squared_error = figures.Mean_Squared_Error();
    result.curve.Add(CurvePoint{result.passes, figures.learned, result.mean_squared_error});
    if (after_pass) after_pass(result.passes, figures.learned, result.mean_squared_error);
    if (result.unlearned <= limits.tolerated_failures) {
      result.converged = true;
      break;
    }
    // The pass count is reported as a 'LONG', so it also ends training before it would overflow.
    if ((limits.max_passes > 0 && result.passes >= limits.max_passes) || result.passes == INT32_MAX ||
        system_time() >= limits.deadline) {
      break;
    }
    if (Stop_Set(stop)) {
      result.stopped = true;
      break;
    }
  }
  return result;
}

TrainingResult Train_Table(Fast_Trainer& trainer, Configuration* const* patterns, int32 count, double tolerance,
                           const TrainingLimits& limits, const PassObserver& after_pass,
                           const std::atomic<bool>* stop) {
  return Train_Passes(count, limits, after_pass, stop,
                      [&] { return trainer.Train_Pass_Figures(patterns, count, tolerance, stop); });
}

bool Wants_Text(const std::string* network_text, const TrainingResult& result) {
  return network_text != nullptr && result.converged && !result.stopped;
}

}  // namespace

TrainingResult Train_Network(Server_Network& network, Configuration* const* patterns, int32 count, double tolerance,
                             const TrainingLimits& limits, const PassObserver& after_pass,
                             const std::atomic<bool>* stop, std::string* network_text) {
  if (network_text != nullptr) network_text->clear();
  const bigtime_t start = system_time();
  TrainingResult result;
  if (count <= 0) {
    result.converged = true;  // no trainer: the objects are as they were, and the caller writes them
  } else {
    // The network's objects are brought up to date by Write_Back before it is returned.
    Fast_Trainer trainer(network);
    result = Train_Table(trainer, patterns, count, tolerance, limits, after_pass, stop);
    trainer.Write_Back();
    if (Wants_Text(network_text, result)) trainer.Network_Text(network_text);
  }
  result.seconds = double(system_time() - start) / 1e6;
  return result;
}

TrainingResult Train_Network(Fast_Trainer& trainer, Configuration* const* patterns, int32 count, double tolerance,
                             const TrainingLimits& limits, const PassObserver& after_pass,
                             const std::atomic<bool>* stop, std::string* network_text) {
  if (network_text != nullptr) network_text->clear();
  const bigtime_t start = system_time();
  TrainingResult result = Train_Table(trainer, patterns, count, tolerance, limits, after_pass, stop);
  if (Wants_Text(network_text, result)) *network_text = Trained_Network_Text(trainer);
  result.seconds = double(system_time() - start) / 1e6;
  return result;
}

TrainingResult Train_Network(Fast_Trainer& trainer, const Flat_Patterns& patterns, double tolerance,
                             const TrainingLimits& limits, const PassObserver& after_pass,
                             const std::atomic<bool>* stop) {
  const bigtime_t start = system_time();
  TrainingResult result = Train_Passes(patterns.count, limits, after_pass, stop,
                                       [&] { return trainer.Train_Pass_Figures(patterns, tolerance, stop); });
  result.seconds = double(system_time() - start) / 1e6;
  return result;
}

std::string Trained_Network_Text(Fast_Trainer& trainer) {
  std::string text;
  if (trainer.Network_Text(&text)) return text;
  trainer.Write_Back();
  return Network_File_Text(*trainer.Network());
}

std::string Network_File_Text(Server_Network& network) {
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  network.Enregistrement(stream);
  std::string text = stream.str();
  std::string renumbered;
  if (Renumber_Network_Ids(text, &renumbered)) return renumbered;
  Log_Line("a network file is saved with its ids unchanged: its layout was not recognised");
  return text;
}
