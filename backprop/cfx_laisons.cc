/*
 * Implements a weight that learns with momentum, keeping its last step beside the weight for the
 * next update.
 */
#include "backprop/cfx_laisons.h"

#include <cstdlib>
#include <iostream>

#include "core/network_file.h"
#include "core/neurone_sur_un_reseau.h"
#include "core/random.h"

namespace {

int Checked_Set_Size(int set_size) {
  if (set_size < 2) {
    std::cerr << "CFX_Laisons: a backpropagation link needs at least 2 values, not " << set_size << std::endl;
    std::abort();
  }
  return set_size;
}

}  // namespace

// The size is checked while the base is initialised, before the body writes value 1.
CFX_Laisons::CFX_Laisons(int set_size) : Lien_Sur_Un_Reseau(Checked_Set_Size(set_size)) {
  value_set[0] = Random(-1.0, 1.0);
  value_set[1] = 0.0;
}

void CFX_Laisons::Enregistrement(std::ostream& out) {
  network_file::Write_Weight_Record(out, id, value_set[0], in_node != nullptr ? in_node->Id() : -1,
                                    out_node != nullptr ? out_node->Id() : -1);
}

void CFX_Laisons::Lecture(std::istream& in) { network_file::Read_Weight_Record(in, id, value_set[0]); }

const char* CFX_Laisons::Recup_Nom() { return "CFX_Liaison"; }

void CFX_Laisons::MAJ_Poids(double step) {
  double alpha = Out_Node()->Recup_Valeur(2);
  // With momentum 0.9, previous step 0.1, step 0.2 and weight 1.0, the new weight is 1.29.
  value_set[0] = ((alpha * value_set[1]) + step) + value_set[0];
  // Stored after the weight has used the old step, and without the momentum part.
  value_set[1] = step;
}
