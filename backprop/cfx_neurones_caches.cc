/*
 * Replaces the output node's error rule with one that draws on the nodes this one feeds.
 */
#include "backprop/cfx_neurones_caches.h"

#include "core/lien_sur_un_reseau.h"

CFX_Neurones_Caches::CFX_Neurones_Caches(double learning_rate, double momentum_term, int value_set_size,
                                         int error_set_size)
    : CFX_Neurones_Sortie(learning_rate, momentum_term, value_set_size, error_set_size) {}

const char* CFX_Neurones_Caches::Recup_Nom() { return "CFX_NEURONE_CACHE"; }

// Those nodes must have learned first, so that their error terms hold deltas. A sum of 0.4 and
// output 0.5 give 0.1.
double CFX_Neurones_Caches::Calcul_Erreur(int) {
  double s = 0.0;
  out_links.Reset_To_Head();
  for (int i = 0; i < out_links.Count(); ++i) {
    s = s + out_links.Curr()->Weighted_Out_Error(0);
    out_links.Next();
  }
  double o = value_set[0];
  return s * ((1 - o) * o);
}
