/*
 * Reads go to element 0, which the constructor sets and MAJ_Valeur leaves alone.
 */
#include "core/bias_node.h"

Bias_Node::Bias_Node() { value_set[0] = 1.0; }

double Bias_Node::Recup_Valeur(int) { return value_set[0]; }

void Bias_Node::MAJ_Valeur(double, int) {}

const char* Bias_Node::Recup_Nom() { return "NEURONE_STANDARD"; }
