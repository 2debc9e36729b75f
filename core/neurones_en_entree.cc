/*
 * Gives the input node its one-element sets and its name.
 */
#include "core/neurones_en_entree.h"

Neurones_En_Entree::Neurones_En_Entree() : Neurone_Sur_Un_Reseau(1, 1) {}

const char* Neurones_En_Entree::Recup_Nom() { return "NEURONE_EN_ENTREE"; }
