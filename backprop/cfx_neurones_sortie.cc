/*
 * Computes a node's output from its in links, then trains those links. An output node needs its
 * target in error 0 before Learn, which overwrites it with the delta from Calcul_Erreur, so
 * another Learn needs a fresh target. Set_Mode_Code lengthens the value set, and that length makes
 * Run, Learn and Calcul_Erreur consult Node_Mode.
 */
#include "backprop/cfx_neurones_sortie.h"

#include <cstdlib>
#include <iostream>

#include "core/lien_sur_un_reseau.h"
#include "core/neurone_sur_un_reseau.h"

namespace {

// The sets a computing node needs: output, learning rate and momentum, and one error term.
int Checked_Value_Count(int value_set_size, int error_set_size) {
  if (value_set_size < 3 || error_set_size < 1) {
    std::cerr << "CFX_Neurones_Sortie: a computing node needs at least 3 values and 1 error term, not "
              << value_set_size << " and " << error_set_size << std::endl;
    std::abort();
  }
  return value_set_size;
}

}  // namespace

CFX_Neurones_Sortie::CFX_Neurones_Sortie(double learning_rate, double momentum_term, int value_set_size,
                                         int error_set_size)
    : CFX_Neurone(Checked_Value_Count(value_set_size, error_set_size), error_set_size) {
  value_set[1] = learning_rate;
  value_set[2] = momentum_term;
}

void CFX_Neurones_Sortie::Run(int n) {
  if (value_set_size < kModeValues) {
    CFX_Neurone::Run(n);
    return;
  }
  const Training_Mode mode = Node_Mode(*this);
  double sum = 0.0;
  in_links.Reset_To_Head();
  for (int i = 0; i < in_links.Count(); ++i) {
    sum = in_links.Curr()->Weighted_In_Value(0) + sum;
    in_links.Next();
  }
  if (mode.bias) sum = value_set[kBiasValue] + sum;
  value_set[n] = mode.softmax ? sum : Fonction_de_Transfert(sum);
}

void CFX_Neurones_Sortie::Learn(int) {
  double d = Calcul_Erreur(0);
  error_set[0] = d;
  in_links.Reset_To_Head();
  for (int i = 0; i < in_links.Count(); ++i) {
    Lien_Sur_Un_Reseau* link = in_links.Curr();
    // Rate times delta is grouped first, like the fast trainer's step factors; another grouping
    // can round differently.
    double step = link->In_Value(0) * (value_set[1] * error_set[0]);
    link->MAJ_Poids(step);
    in_links.Next();
  }
  if (value_set_size >= kModeValues && Node_Mode(*this).bias) {
    const double step = value_set[1] * error_set[0];
    // Must read the previous step before the next line replaces it: momentum 0.5, previous step
    // 0.2, step 0.1 and bias 1.0 give 1.2.
    value_set[kBiasValue] = ((value_set[2] * value_set[kBiasStepValue]) + step) + value_set[kBiasValue];
    value_set[kBiasStepValue] = step;
  }
}

void CFX_Neurones_Sortie::Set_Mode_Code(double code) {
  // Zero-filled, so a repeated call also discards a trained bias and its previous step.
  double* values = new double[kModeValues]();
  for (int i = 0; i < value_set_size && i < 3; ++i) values[i] = value_set[i];
  values[kModeValue] = code;
  delete[] value_set;
  value_set = values;
  value_set_size = kModeValues;
}

const char* CFX_Neurones_Sortie::Recup_Nom() { return "CFX_NEURONE_SORTIE"; }

double CFX_Neurones_Sortie::Calcul_Erreur(int) {
  double o = value_set[0];
  double t = error_set[0];
  // The slope cancels under cross-entropy: o = 0.8 and t = 1 give 0.2, against 0.16 * 0.2 = 0.032
  // below.
  if (value_set_size >= kModeValues && Node_Mode(*this).cross_entropy) return t - o;
  return ((1 - o) * o) * (t - o);
}

Training_Mode Node_Mode(Neurone_Sur_Un_Reseau& node) {
  Training_Mode mode;
  // The size test comes first, so a short set is never asked for its mode value.
  if (node.Value_Set_Size() < kModeValues || !Training_Mode::From_Code(node.Recup_Valeur(kModeValue), &mode)) {
    return Training_Mode{};
  }
  return mode;
}
