// Train_Pass: one training pass over a table of patterns through the network's own objects (the reference
// that every faster trainer must match bit for bit).
//
// For each pattern p in table order: MAJ_Valeur(p), Run(0), MAJ_Valeur_Sortie(p), Learn(0); p counts as
// learned when every output j has |Recup_Valeur(j) - p->Out(j)| strictly below the tolerance (the outputs of
// this pass's forward run, from before the update). Returns the number of patterns learned. The network and
// the patterns stay owned by the caller; the caller's thread alone uses them.
#pragma once

class Configuration;
class Reseau_Backpropagation;

int Train_Pass(Reseau_Backpropagation& network, Configuration* const* patterns, int count, double tolerance);
