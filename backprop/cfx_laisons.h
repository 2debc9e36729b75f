// CFX_Laisons: the backpropagation link. Value 0 is the weight (Random(-1.0, 1.0) at construction), value 1
// the previous learning step (0.0 at construction). MAJ_Poids(step) makes the weight
// ((momentum of the out node * previous step) + step) + weight and remembers the step. It saves and loads
// itself as one line (id, weight, in node id, out node id); the previous step is not saved. Building with
// fewer than 2 values is a caller error (message on standard error, abort). Ownership and thread rules are
// those of Lien_Sur_Un_Reseau; building one draws from the process-wide rand() sequence.
#pragma once

#include "core/lien_sur_un_reseau.h"

class CFX_Laisons : public Lien_Sur_Un_Reseau {
 public:
  explicit CFX_Laisons(int set_size);

  void Enregistrement(std::ostream& out) override;
  void Lecture(std::istream& in) override;
  const char* Recup_Nom() override;
  void MAJ_Poids(double step) override;
};
