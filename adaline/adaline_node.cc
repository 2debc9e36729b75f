/*
 * Puts a two-way threshold output and a weight update on top of the feed-forward base node, which
 * is built with two values and one error term.
 */
#include "adaline/adaline_node.h"

#include "core/lien_sur_un_reseau.h"

ADALINE_Node::ADALINE_Node() : Neurone_Nourrir_En_Arriere(2, 1) {}

ADALINE_Node::ADALINE_Node(double learning_rate) : Neurone_Nourrir_En_Arriere(2, 1) {
  value_set[1] = learning_rate;
}

void ADALINE_Node::Learn(int) {
  error_set[0] = -2.0 * value_set[0];
  // The walk uses the list's own cursor, so it has to be rewound first.
  in_links.Reset_To_Head();
  for (int i = 0; i < in_links.Count(); ++i) {
    Lien_Sur_Un_Reseau* link = in_links.Curr();
    double x = link->In_Value(0);
    double step = (x * value_set[1]) * error_set[0];
    link->MAJ_Poids(step);
    in_links.Next();
  }
}

const char* ADALINE_Node::Recup_Nom() { return "ADALINE_NODE"; }

double ADALINE_Node::Fonction_de_Transfert(double x) { return x < 0.0 ? -1.0 : 1.0; }
