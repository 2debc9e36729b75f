/*
 * Runs passes over a set of patterns until enough of them are learned, a limit is reached or a
 * stop arrives, and gives the trained network as file text. The Train_Network overloads share one
 * loop, Train_Passes, and hand it their own pass; the one on flat patterns adds shuffling and a
 * validation check. The loop reads the stop flag between passes, while the trainer gets the same
 * flag and shows a cut pass by reporting fewer patterns trained than asked. Text comes from the
 * trainer's arrays where possible, otherwise from the network's objects after Write_Back.
 */
#include "server/work/training_loop.h"

#include <cstdint>
#include <locale>
#include <sstream>

#include <algorithm>
#include <random>
#include <vector>

#include "backprop/evaluation.h"
#include "backprop/fast_trainer.h"
#include "platform/os.h"
#include "server/base/request_log.h"
#include "server/work/network_ids.h"

namespace {

// Relaxed order is enough: nothing else is read here on the strength of the flag.
bool Stop_Set(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

// The passes, each made by `pass` (which gives its Pass_Figures) on the trainer, which gives the object
// path's numbers bit for bit (backprop/training_pass.h is the reference).
// Nothing to do after a pass: its answer, true, ends training as converged. A check may give the pass's
// curve point its validation error.
constexpr auto kNoCheck = [](TrainingResult&, CurvePoint&) { return false; };

// The order of the tests after a pass decides the answer: the check and the tolerated failures
// come before the limits and the stop, so a pass that converges just as the deadline passes or a
// stop arrives still counts as converged.
template <typename Pass, typename Check = decltype(kNoCheck)>
TrainingResult Train_Passes(int32 count, const TrainingLimits& limits, const PassObserver& after_pass,
                            const std::atomic<bool>* stop, const Pass& pass, const Check& check = kNoCheck) {
  TrainingResult result;
  if (count <= 0) {
    result.converged = true;
    return result;
  }
  for (;;) {
    const Pass_Figures figures = pass();
    // A short count is the only sign of a cut pass, so its other figures are dropped. If the
    // fourth pass trains 7 of 10 patterns, `passes` stays 3 and `stopped_pass_patterns` is 7.
    if (figures.trained < count) {
      result.stopped = true;
      result.stopped_pass_patterns = figures.trained;
      break;
    }
    ++result.passes;
    result.unlearned = count - figures.learned;
    result.mean_squared_error = figures.Mean_Squared_Error();
    CurvePoint point{result.passes, figures.learned, result.mean_squared_error, std::nullopt};
    if (after_pass) after_pass(result.passes, figures.learned, result.mean_squared_error);
    const bool stop_here = check(result, point);
    // Added after the check, which may still write into the point, and before the loop can end, so
    // the last pass is on the curve too.
    result.curve.Add(point);
    if (stop_here) {
      result.converged = true;
      break;
    }
    // With 10 patterns, 8 learned and 2 failures tolerated, `unlearned` is 2 and training ends
    // here.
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
  // Cleared first, so that an empty text tells the caller that none was written.
  if (network_text != nullptr) network_text->clear();
  const bigtime_t start = system_time();
  TrainingResult result;
  if (count <= 0) {
    result.converged = true;  // no trainer: the objects are as they were, and the caller writes them
  } else {
    // The network's objects are brought up to date by Write_Back before it is returned.
    Fast_Trainer trainer(network);
    result = Train_Table(trainer, patterns, count, tolerance, limits, after_pass, stop);
    // Done however training ended, so a stopped or unconverged run also leaves its weights in the
    // objects.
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
  // With no patterns the loop answers converged at once, so a text is written here even then,
  // unlike in the overload on a network.
  if (Wants_Text(network_text, result)) *network_text = Trained_Network_Text(trainer);
  result.seconds = double(system_time() - start) / 1e6;
  return result;
}

TrainingResult Train_Network(Fast_Trainer& trainer, const Flat_Patterns& patterns, double tolerance,
                             const TrainingLimits& limits, const PassObserver& after_pass,
                             const std::atomic<bool>* stop, const TrainingOptions& options) {
  const bigtime_t start = system_time();
  std::vector<int> order;
  std::mt19937 draws(options.shuffle_seed);
  if (options.shuffle) {
    // A negative count would turn into a huge size, hence the lower bound of 0.
    order.resize(std::size_t(std::max(0, patterns.count)));
    for (int p = 0; p < patterns.count; ++p) order[std::size_t(p)] = p;
  }
  const auto pass = [&] {
    if (options.shuffle) {
      // Shuffles in place, so each order builds on the pass before and the same seed gives the
      // same sequence of orders. With 4 patterns, p starts at 3; a draw of 10 gives 10 % 4 = 2 and
      // swaps places 3 and 2.
      for (int p = patterns.count - 1; p > 0; --p) std::swap(order[std::size_t(p)], order[draws() % uint32(p + 1)]);
    }
    return trainer.Train_Pass_Figures(patterns, tolerance, stop, options.shuffle ? order.data() : nullptr);
  };
  const auto validate = [&](TrainingResult& result, CurvePoint& point) {
    if (options.validation == nullptr) return false;
    const Evaluation seen = Evaluate(trainer.Forward_Network(), *options.validation);
    point.validation_error = seen.mean_squared_error;
    // Passes count from 1, so a best pass of 0 means none yet; without that test the initial error
    // of 0.0 could never be beaten. The strict comparison keeps the earlier of two equal passes.
    if (result.best_pass == 0 || seen.mean_squared_error < result.validation_error) {
      result.best_pass = result.passes;
      result.validation_error = seen.mean_squared_error;
      result.validation_classes = seen.classes;
      result.validation_accuracy = seen.accuracy;
      // Written at each improvement, because the next pass changes the weights this text records.
      result.best_network_text = Trained_Network_Text(trainer);
    }
    // With a patience of 3 and the best pass 5, passes 6 and 7 go on and pass 8 ends training, as
    // 8 - 5 = 3.
    result.stopped_early = options.patience > 0 && result.passes - result.best_pass >= options.patience;
    return result.stopped_early;
  };
  TrainingResult result = Train_Passes(patterns.count, limits, after_pass, stop, pass, validate);
  result.seconds = double(system_time() - start) / 1e6;
  return result;
}

std::string Trained_Network_Text(Fast_Trainer& trainer) {
  std::string text;
  if (trainer.Network_Text(&text)) return text;
  // The objects may lag behind the trainer, so they are brought up to date before the text is made
  // from them.
  trainer.Write_Back();
  return Network_File_Text(*trainer.Network());
}

std::string Network_File_Text(Server_Network& network) {
  std::ostringstream stream;
  // Keeps the global locale from changing the decimal point or grouping digits in the file.
  stream.imbue(std::locale::classic());
  network.Enregistrement(stream);
  std::string text = stream.str();
  std::string renumbered;
  if (Renumber_Network_Ids(text, &renumbered)) return renumbered;
  Log_Line("a network file is saved with its ids unchanged: its layout was not recognised", LogPriority::kWarning);
  return text;
}
