// Bias_Node: an input node whose value is fixed at 1.0. Recup_Valeur answers value 0 whatever the index and
// MAJ_Valeur is ignored, so a network that sets values on all its nodes cannot change it; only a load
// (Lecture) replaces its value set. Ownership and thread rules are those of Neurone_Sur_Un_Reseau.
#pragma once

#include "core/neurones_en_entree.h"

class Bias_Node : public Neurones_En_Entree {
 public:
  Bias_Node();

  double Recup_Valeur(int i) override;
  void MAJ_Valeur(double x, int i) override;
  const char* Recup_Nom() override;
};
