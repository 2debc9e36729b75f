/*
 * Computes a node's output by walking its in links with the list's own cursor and passing the
 * weighted sum through a virtual function that derived nodes can replace.
 */
#include "core/neurone_nourrir_en_arriere.h"

#include "core/lien_sur_un_reseau.h"

Neurone_Nourrir_En_Arriere::Neurone_Nourrir_En_Arriere(int value_count, int error_count)
    : Neurone_Sur_Un_Reseau(value_count, error_count) {}

void Neurone_Nourrir_En_Arriere::Run(int n) {
  double sum = 0.0;
  // The cursor stays where its last user left it, so each walk has to rewind first.
  in_links.Reset_To_Head();
  for (int i = 0; i < in_links.Count(); ++i) {
    sum = in_links.Curr()->Weighted_In_Value(0) + sum;
    in_links.Next();
  }
  value_set[n] = Fonction_de_Transfert(sum);
}

const char* Neurone_Nourrir_En_Arriere::Recup_Nom() { return "Nourrir_En_Arriere_Neurone"; }

double Neurone_Nourrir_En_Arriere::Fonction_de_Transfert(double x) { return x; }
