// CFX_Neurone: the feed-forward node with the logistic transfer function 1.0 / (1.0 + exp(-x)); the base of
// the backpropagation output and hidden nodes. Ownership and thread rules are those of Neurone_Sur_Un_Reseau.
#pragma once

#include "core/neurone_nourrir_en_arriere.h"

class CFX_Neurone : public Neurone_Nourrir_En_Arriere {
 public:
  CFX_Neurone(int value_set_size, int error_set_size);

  const char* Recup_Nom() override;
  double Fonction_de_Transfert(double x) override;
};
