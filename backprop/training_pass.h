// Train_Pass: one training pass over a table of patterns through the network's own objects (the reference
// that every faster trainer must match bit for bit).
//
// For each pattern p in table order: MAJ_Valeur(p), Run(0), MAJ_Valeur_Sortie(p), Learn(0); p counts as
// learned when every output j has |Recup_Valeur(j) - p->Out(j)| strictly below the tolerance (the outputs of
// this pass's forward run, from before the update). Returns the number of patterns learned. The network and
// the patterns stay owned by the caller; the caller's thread alone uses them.
#pragma once

#include <atomic>

#include "backprop/flat_patterns.h"

class Configuration;
class Reseau_Backpropagation;

int Train_Pass(Reseau_Backpropagation& network, Configuration* const* patterns, int count, double tolerance);

// What one pass (or the part of it trained before a stop) gives besides the updated network.
struct Pass_Figures {
  int trained = 0;   // patterns presented, in table order from the first
  int learned = 0;   // of those, the ones learned
  int outputs = 0;   // outputs of the network
  // The sum over the trained patterns, in table order, and over their outputs j, in ascending order, of
  // d * d with d = target(j) - output(j) (the output of the pattern's forward run, before its update),
  // added one by one from 0.0 as sum = sum + d * d. Every trainer adds in this order, so all give its bits.
  double squared_error_sum = 0.0;

  // squared_error_sum / (trained * outputs), both as doubles multiplied first; 0.0 when nothing was trained.
  double Mean_Squared_Error() const;
  // Adds the squared errors of one pattern's outputs to squared_error_sum, as described there.
  void Add_Errors(const double* targets, const double* outputs_of_run, int count);
};

// Train_Pass with its figures, and a stop: `stop` (may be null) is read before each pattern, so after
// every pattern; once it reads true the pass ends there, with `trained` below `count`. A stop set before the
// call trains nothing. With a null stop or one never set, the network ends exactly as Train_Pass leaves it.
Pass_Figures Train_Pass_Figures(Reseau_Backpropagation& network, Configuration* const* patterns, int count,
                                double tolerance, const std::atomic<bool>* stop);

// Train_Pass_Figures on flat patterns: each row is presented as a pattern of in_size inputs and out_size
// targets holding the row's values, with the same results, bit for bit, as a table of such patterns. One
// pattern is reused for every row, so the rows are never copied all at once. `order` (may be null: row
// order) gives the row presented p-th as order[p], for p below patterns.count.
Pass_Figures Train_Pass_Figures(Reseau_Backpropagation& network, const Flat_Patterns& patterns, double tolerance,
                                const std::atomic<bool>* stop, const int* order = nullptr);
