// ADALINE_Link: a link with one value, the weight, drawn as Random(-1.0, 1.0) when the link is built. It saves
// and loads itself as one text line (id, weight, in node id, out node id); the node ids are read and dropped,
// since a loaded network rebuilds its own wiring. Ownership and thread rules are those of Lien_Sur_Un_Reseau;
// building one draws from the process-wide rand() sequence.
#pragma once

#include "core/lien_sur_un_reseau.h"

class ADALINE_Link : public Lien_Sur_Un_Reseau {
 public:
  ADALINE_Link();

  void Enregistrement(std::ostream& out) override;
  void Lecture(std::istream& in) override;
  const char* Recup_Nom() override;
};

