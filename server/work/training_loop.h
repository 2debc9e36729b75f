// The training loop of the learn worker: passes over the patterns until they are learned or a bound ends it.
//
// A pass presents every pattern once, in table order (forward run, targets, back-propagation); a pattern
// is learned in a pass when every output of its forward run is strictly within the tolerance of its target.
// Training ends after the first pass in which at most `tolerated_failures` patterns were not learned (0: all
// of them learned). It also ends, unconverged, after `max_passes` passes (when not 0) or once the monotonic
// clock passes `deadline`; both are looked at only between passes. A stop signal ends it between patterns
// (see Train_Network).
//
// Train_Network trains through Fast_Trainer (backprop/fast_trainer.h), whose numbers are those of the object
// path (Train_Pass) bit for bit; the overload on a network leaves the network's objects up to date when it
// returns. It works on the caller's network (or trainer) and patterns and keeps nothing. It draws no random
// numbers, except that a trainer made from layer sizes builds its objects, under the generator's lock, if
// training goes to the object path (see Fast_Trainer).
// It runs on the caller's thread and calls `after_pass` there after every complete pass.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "backprop/cogniflux_network.h"
#include "backprop/fast_trainer.h"
#include "backprop/flat_patterns.h"
#include "core/configuration.h"
#include "platform/support_defs.h"
#include "server/store/training_curve.h"

struct TrainingLimits {
  int32 max_passes = 0;                     // 0: no bound on the passes
  bigtime_t deadline = B_INFINITE_TIMEOUT;  // in system_time() microseconds
  int32 tolerated_failures = 0;
};

// What a learn's new fields ask of the loop on flat patterns.
struct TrainingOptions {
  // A new order of the patterns every pass: a Fisher-Yates shuffle of the previous pass's order (row order
  // before the first), index p from the last down swapped with index (next draw % (p + 1)), the draws of a
  // std::mt19937 seeded with `shuffle_seed`.
  bool shuffle = false;
  uint32 shuffle_seed = 0;
  // Held-out patterns (may be null): after every complete pass the network's forward run is evaluated on
  // them (backprop/evaluation.h); the pass of the lowest validation error so far is the best pass, and its
  // network's text is kept. With `patience` above 0, training ends (converged) once that many passes have
  // gone by without a better validation error. Either way the result's network text is the best pass's, and
  // every curve point has its pass's validation error.
  const Flat_Patterns* validation = nullptr;
  int32 patience = 0;
};

struct TrainingResult {
  bool converged = false;
  int32 passes = 0;     // complete passes trained
  int32 unlearned = 0;  // patterns not learned in the last complete pass (0 when there was none)
  // Stopped by the stop signal, or by a trainer's object path gate that refused (Fast_Trainer::
  // Set_Object_Path_Gate: the trainer tells which); then `passes` and `unlearned` are those of the complete
  // passes before it,
  // and `stopped_pass_patterns` the patterns of the next pass trained before the stop (0: it stopped
  // between passes, or before the first pattern).
  bool stopped = false;
  int32 stopped_pass_patterns = 0;
  // Mean squared error of the last complete pass (Pass_Figures::Mean_Squared_Error; 0 when none).
  double mean_squared_error = 0.0;
  TrainingCurve curve;  // every complete pass, thinned (server/store/training_curve.h)
  // With validation patterns: the best pass, its validation figures, and its network's file text.
  int32 best_pass = 0;
  double validation_error = 0.0;
  bool validation_classes = false;
  double validation_accuracy = 0.0;
  std::string best_network_text;
  bool stopped_early = false;  // by the patience
  double seconds = 0.0;  // monotonic time spent in Train_Network
};

// Called after each pass with the pass number (from 1), the patterns learned in it and its mean squared
// error, the figures of the pass's curve point (before the curve thins them).
using PassObserver = std::function<void(int32 pass, int32 learned, double mean_squared_error)>;

// `stop` (may be null; any thread may set it, Train_Network only reads it) is read before every pattern, so
// after every pattern and once before the first: when it reads true, training ends there (before the next
// pattern) with `stopped` set, and the network is left as the patterns trained so far leave it. A pass that
// the stop cuts short is not a complete pass (no `after_pass`, no curve point, no convergence check). A stop
// that comes only after the last pattern of a converging pass does not undo the convergence. With a null
// stop, or one never set, the training, the network and every field but `seconds` are what they would be
// without one.
//
// `network_text` (may be null): when training converged unstopped, it receives the network's file text with
// its ids numbered from zero, written from the trainer's arrays (Fast_Trainer::Network_Text), the bytes
// Network_File_Text below gives for the network; it is left empty when training ended otherwise or went to the
// object path, and the caller then uses Network_File_Text.
TrainingResult Train_Network(Server_Network& network, Configuration* const* patterns, int32 count, double tolerance,
                             const TrainingLimits& limits, const PassObserver& after_pass,
                             const std::atomic<bool>* stop = nullptr, std::string* network_text = nullptr);

// Train_Network on a trainer that holds the network (one made from layer sizes keeps no objects unless
// training goes to the object path): the same passes, results and stop, without Write_Back. `network_text`
// (may be null) receives, when training converged unstopped, the network's file text with its ids numbered
// from zero, from the trainer's arrays or, on the object path, from the objects (Network_File_Text); it is
// left empty otherwise.
TrainingResult Train_Network(Fast_Trainer& trainer, Configuration* const* patterns, int32 count, double tolerance,
                             const TrainingLimits& limits, const PassObserver& after_pass,
                             const std::atomic<bool>* stop, std::string* network_text);

// Train_Network on a trainer and flat patterns (backprop/flat_patterns.h), read where they lie: the same
// passes, results and stop as the overload above on a table of Configurations holding the same values. It
// writes no text, so that the caller can give back the patterns first: Trained_Network_Text writes it.
TrainingResult Train_Network(Fast_Trainer& trainer, const Flat_Patterns& patterns, double tolerance,
                             const TrainingLimits& limits, const PassObserver& after_pass,
                             const std::atomic<bool>* stop, const TrainingOptions& options = {});

// The file text of the network a trainer holds, with its ids numbered from zero: written from the trainer's
// arrays, or on the object path from its objects (Network_File_Text); the bytes the overload above writes
// into `network_text`.
std::string Trained_Network_Text(Fast_Trainer& trainer);

// The network's file text, as its Enregistrement writes it, with the ids numbered from zero
// (Renumber_Network_Ids); a layout the renumbering does not know is kept with its ids unchanged and logged.
std::string Network_File_Text(Server_Network& network);
