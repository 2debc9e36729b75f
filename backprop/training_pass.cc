#include "backprop/training_pass.h"

#include <cmath>

#include "backprop/reseau_backpropagation.h"
#include "core/configuration.h"

int Train_Pass(Reseau_Backpropagation& network, Configuration* const* patterns, int count, double tolerance) {
  const int outputs = network.Recup_NombreNeur_Dans_Couche(network.Recup_Nombre_Couche() - 1);
  int learned = 0;
  for (int p = 0; p < count; ++p) {
    Configuration* pattern = patterns[p];
    network.MAJ_Valeur(pattern);
    network.Run(0);
    network.MAJ_Valeur_Sortie(pattern);
    network.Learn(0);
    int passed = 0;
    for (int j = 0; j < outputs; ++j) {
      if (std::fabs(network.Recup_Valeur(j) - pattern->Out(j)) < tolerance) ++passed;
    }
    if (passed == outputs) ++learned;
  }
  return learned;
}
