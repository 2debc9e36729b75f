// Neurone_Nourrir_En_Arriere: the feed-forward node.
//
// Run(n) sums, from 0.0 and in the order the in links were connected, each link's Weighted_In_Value(0)
// (source output times weight) and stores Fonction_de_Transfert(sum) in value n. The transfer function is
// the identity here; the ADALINE and backpropagation nodes replace it. Ownership and thread rules are those
// of Neurone_Sur_Un_Reseau.
#pragma once

#include "core/neurone_sur_un_reseau.h"

class Neurone_Nourrir_En_Arriere : public Neurone_Sur_Un_Reseau {
 public:
  Neurone_Nourrir_En_Arriere(int value_count, int error_count);

  void Run(int n) override;
  const char* Recup_Nom() override;
  virtual double Fonction_de_Transfert(double x);
};
