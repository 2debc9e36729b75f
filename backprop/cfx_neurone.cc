/*
 * Squashes a node's input into the range 0 to 1; an input of 0.0 gives 0.5.
 */
#include "backprop/cfx_neurone.h"

#include <cmath>

CFX_Neurone::CFX_Neurone(int value_set_size, int error_set_size)
    : Neurone_Nourrir_En_Arriere(value_set_size, error_set_size) {}

const char* CFX_Neurone::Recup_Nom() { return "CFX_Neurone"; }

double CFX_Neurone::Fonction_de_Transfert(double x) {
  double e = std::exp(-x);
  return 1.0 / (1.0 + e);
}
