// Neurones_En_Entree: the input node. One value (the input, set by the network with MAJ_Valeur(x, 0)) and one
// error term, both 0.0 at construction; it computes nothing. Ownership and thread rules are those of
// Neurone_Sur_Un_Reseau.
#pragma once

#include "core/neurone_sur_un_reseau.h"

class Neurones_En_Entree : public Neurone_Sur_Un_Reseau {
 public:
  Neurones_En_Entree();

  const char* Recup_Nom() override;
};
