// ADALINE_Node: the sign-function node of the one-layer ADALINE network.
//
// Value 0 is its output (-1.0 or +1.0 after a forward step), value 1 its learning rate, error 0 the error of
// the last Learn. Learn sets error 0 to -2.0 times the output and adds (source output x learning rate) x
// error 0 to the weight of every in link. It owns its sets, never its links. Thread rules are those of
// Neurone_Sur_Un_Reseau.
#pragma once

#include "core/neurone_nourrir_en_arriere.h"

class ADALINE_Node : public Neurone_Nourrir_En_Arriere {
 public:
  // Learning rate 0.0.
  ADALINE_Node();
  explicit ADALINE_Node(double learning_rate);

  void Learn(int) override;
  const char* Recup_Nom() override;
  // -1.0 when x < 0.0, else +1.0 (also for -0.0 and not-a-number).
  double Fonction_de_Transfert(double x) override;
};
