/*
 * Gives the link its random starting weight and passes its text record to the network_file helpers
 * for both saving and loading.
 */
#include "adaline/adaline_link.h"

#include "core/network_file.h"
#include "core/neurone_sur_un_reseau.h"
#include "core/random.h"

ADALINE_Link::ADALINE_Link() : Lien_Sur_Un_Reseau(1) { value_set[0] = Random(-1.0, 1.0); }

void ADALINE_Link::Enregistrement(std::ostream& out) {
  // An end that is not connected is written as node id -1.
  network_file::Write_Weight_Record(out, id, value_set[0], in_node != nullptr ? in_node->Id() : -1,
                                    out_node != nullptr ? out_node->Id() : -1);
}

void ADALINE_Link::Lecture(std::istream& in) { network_file::Read_Weight_Record(in, id, value_set[0]); }

const char* ADALINE_Link::Recup_Nom() { return "ADALINE_LINK"; }
