/*
 * Trains a network pattern by pattern through its own objects and tallies the results. Both
 * Train_Pass_Figures overloads hand each pattern to Train_Pattern, which updates the network and
 * adds to one Pass_Figures. They differ in the source: the caller's pattern pointers, or a single
 * Configuration refilled from flat rows.
 */
#include "backprop/training_pass.h"

#include <cmath>
#include <vector>

#include "backprop/reseau_backpropagation.h"
#include "core/configuration.h"

int Train_Pass(Reseau_Backpropagation& network, Configuration* const* patterns, int count, double tolerance) {
  return Train_Pass_Figures(network, patterns, count, tolerance, nullptr).learned;
}

double Pass_Figures::Mean_Squared_Error() const {
  if (trained <= 0 || outputs <= 0) return 0.0;
  // Converting before multiplying keeps the product out of int range limits. For example, 2
  // patterns of 3 outputs with a sum of 1.5 give 1.5 / 6 = 0.25.
  return squared_error_sum / (static_cast<double>(trained) * static_cast<double>(outputs));
}

void Pass_Figures::Add_Errors(const double* targets, const double* outputs_of_run, int count) {
  for (int j = 0; j < count; ++j) {
    const double d = targets[j] - outputs_of_run[j];
    squared_error_sum = squared_error_sum + d * d;
  }
}

namespace {

int Output_Count(Reseau_Backpropagation& network) {
  return network.Recup_NombreNeur_Dans_Couche(network.Recup_Nombre_Couche() - 1);
}

// One pattern through the network's objects, its figures added to `figures`; `run` holds an output each.
void Train_Pattern(Reseau_Backpropagation& network, Configuration* pattern, double tolerance, std::vector<double>& run,
                   Pass_Figures& figures) {
  network.MAJ_Valeur(pattern);
  network.Run(0);
  network.MAJ_Valeur_Sortie(pattern);
  network.Learn(0);
  int passed = 0;
  for (int j = 0; j < figures.outputs; ++j) {
    // Read after Learn, so this relies on Learn leaving the output values as Run set them.
    run[j] = network.Recup_Valeur(j);
    // A NaN output fails this comparison, so its pattern does not count as learned.
    if (std::fabs(run[j] - pattern->Out(j)) < tolerance) ++passed;
  }
  figures.Add_Errors(pattern->Out_Values(), run.data(), figures.outputs);
  if (passed == figures.outputs) ++figures.learned;
  ++figures.trained;
}

// Relaxed order is enough because the flag only ends the loop and publishes no other data.
bool Stop_Read(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

}  // namespace

Pass_Figures Train_Pass_Figures(Reseau_Backpropagation& network, Configuration* const* patterns, int count,
                                double tolerance, const std::atomic<bool>* stop) {
  Pass_Figures figures;
  figures.outputs = Output_Count(network);
  std::vector<double> run(static_cast<std::size_t>(figures.outputs));
  for (int p = 0; p < count && !Stop_Read(stop); ++p) Train_Pattern(network, patterns[p], tolerance, run, figures);
  return figures;
}

Pass_Figures Train_Pass_Figures(Reseau_Backpropagation& network, const Flat_Patterns& patterns, double tolerance,
                                const std::atomic<bool>* stop, const int* order) {
  Pass_Figures figures;
  figures.outputs = Output_Count(network);
  std::vector<double> run(static_cast<std::size_t>(figures.outputs));
  // Train_Pattern reads as many targets as the network has outputs, so out_size must not be
  // smaller.
  Configuration pattern(patterns.in_size, patterns.out_size);
  for (int p = 0; p < patterns.count && !Stop_Read(stop); ++p) {
    // Entries are not range-checked; order {2, 0, 1} presents row 2 first, and a repeated index
    // trains its row again.
    const int row = order != nullptr ? order[p] : p;
    const double* in = patterns.In(row);
    const double* out = patterns.Out(row);
    for (int i = 0; i < patterns.in_size; ++i) pattern.Set_In(i, in[i]);
    for (int j = 0; j < patterns.out_size; ++j) pattern.Set_Out(j, out[j]);
    Train_Pattern(network, &pattern, tolerance, run, figures);
  }
  return figures;
}
