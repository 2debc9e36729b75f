// Evaluation: how well a network's forward run fits a labelled set: the mean squared error of its outputs
// and, when the targets are classes, the accuracy, the log-loss and the confusion matrix.
//
// The targets are classes when every row is one-hot (several outputs: exactly one target 1, the others 0;
// the class is the index of the 1 and the network's class the index of its largest output, the first of
// equal ones) or, for one output, every target is 0 or 1 (the network's class is 1 when its output is at
// least 0.5). The log-loss is the mean over rows of -log(p), p being the output of the true class (for one
// output, o or 1 - o), clipped to [1e-15, 1 - 1e-15]. The squared error adds (t - o)^2 from 0.0 in row and
// output order, as Pass_Figures does, and divides by rows x outputs.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "backprop/flat_network.h"
#include "backprop/flat_patterns.h"

struct Evaluation {
  int rows = 0;
  double mean_squared_error = 0.0;
  bool classes = false;  // the fields below are set only for classes
  double accuracy = 0.0;
  double log_loss = 0.0;
  int class_count = 0;
  // class_count x class_count counts, row = the true class, column = the network's class.
  std::vector<std::int64_t> confusion;
};

// True when the targets of `patterns` are classes, as described above.
bool Targets_Are_Classes(const Flat_Patterns& patterns);
// The class of row p's targets. REQUIRES: Targets_Are_Classes.
int Target_Class(const Flat_Patterns& patterns, int p);

// Runs every row of `patterns` through `network` (patterns.in_size at least its inputs, out_size its outputs).
Evaluation Evaluate(const Flat_Network& network, const Flat_Patterns& patterns);
// The same figures from outputs already computed: `outputs` holds patterns.count rows of out_size doubles.
Evaluation Evaluate_Outputs(const Flat_Patterns& patterns, const double* outputs);
