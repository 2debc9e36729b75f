// CFX_Neurones_Sortie: the backpropagation output node, and the base of the hidden node.
//
// Value 0 is its output, value 1 its learning rate, value 2 its momentum (read by the links that end here);
// error 0 holds the target until the node learns, then its delta. Learn computes the delta with the virtual
// Calcul_Erreur (output rule here: ((1 - o) * o) * (t - o)), stores it in error 0 and gives every in link, in
// list order, the step In_Value(0) * (learning rate * delta). Building with fewer than 3 values or 1 error
// term is a caller error (message on standard error, abort). Ownership and thread rules are those of
// Neurone_Sur_Un_Reseau.
//
// A node of kModeValues values follows its mode (backprop/training_mode.h): Run adds its bias after the
// weighted sum and, for a softmax output node, keeps the sum itself as its value (the network then takes the
// softmax of its output layer); the output rule is t - o under the cross-entropy error; Learn then also
// updates the bias. A node of 3 values computes exactly as it always has.
#pragma once

#include "backprop/cfx_neurone.h"
#include "backprop/training_mode.h"

class CFX_Neurones_Sortie : public CFX_Neurone {
 public:
  CFX_Neurones_Sortie(double learning_rate, double momentum_term, int value_set_size, int error_set_size);

  void Run(int n) override;
  void Learn(int) override;
  const char* Recup_Nom() override;
  virtual double Calcul_Erreur(int);
  // Gives the node kModeValues values holding `code` (Training_Mode::Output_Code or Hidden_Code), a bias of
  // 0.0 and a previous bias step of 0.0; values 0 to 2 stay.
  void Set_Mode_Code(double code);
};
