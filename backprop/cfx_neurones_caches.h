// CFX_Neurones_Caches: the backpropagation hidden node: an output node whose delta is the sum, over its out
// links in list order, of Weighted_Out_Error(0) (destination delta times weight), times ((1 - o) * o). It
// learns with CFX_Neurones_Sortie::Learn. Ownership and thread rules are those of Neurone_Sur_Un_Reseau.
#pragma once

#include "backprop/cfx_neurones_sortie.h"

class CFX_Neurones_Caches : public CFX_Neurones_Sortie {
 public:
  CFX_Neurones_Caches(double learning_rate, double momentum_term, int value_set_size, int error_set_size);

  const char* Recup_Nom() override;
  double Calcul_Erreur(int) override;
};
