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
  return squared_error_sum / (static_cast<double>(trained) * static_cast<double>(outputs));
}

void Pass_Figures::Add_Errors(const double* targets, const double* outputs_of_run, int count) {
  for (int j = 0; j < count; ++j) {
    const double d = targets[j] - outputs_of_run[j];
    squared_error_sum = squared_error_sum + d * d;
  }
}

Pass_Figures Train_Pass_Figures(Reseau_Backpropagation& network, Configuration* const* patterns, int count,
                                double tolerance, const std::atomic<bool>* stop) {
  Pass_Figures figures;
  figures.outputs = network.Recup_NombreNeur_Dans_Couche(network.Recup_Nombre_Couche() - 1);
  std::vector<double> run(static_cast<std::size_t>(figures.outputs));
  for (int p = 0; p < count; ++p) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
    Configuration* pattern = patterns[p];
    network.MAJ_Valeur(pattern);
    network.Run(0);
    network.MAJ_Valeur_Sortie(pattern);
    network.Learn(0);
    int passed = 0;
    for (int j = 0; j < figures.outputs; ++j) {
      run[j] = network.Recup_Valeur(j);
      if (std::fabs(run[j] - pattern->Out(j)) < tolerance) ++passed;
    }
    figures.Add_Errors(pattern->Out_Values(), run.data(), figures.outputs);
    if (passed == figures.outputs) ++figures.learned;
    ++figures.trained;
  }
  return figures;
}
