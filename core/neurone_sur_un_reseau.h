// Neurone_Sur_Un_Reseau: the node, root class of every node and of every network (a network is a node).
//
// A node has an id drawn from the process-wide node ticket, a value set and an error set (arrays of doubles
// it owns; value 0 is its output, error 0 its error term) and two link lists: the links arriving at it and the
// links leaving it. The node owns the lists' cells but never the links: links belong to the network that built
// them. Indexes into the sets are not checked; callers stay below the sizes.
//
// Thread rules: a node is used by one thread at a time. The ticket is shared by every thread; taking a ticket
// (increment, then read the new value) is one atomic step.
#pragma once

#include <atomic>
#include <istream>
#include <ostream>

#include "core/llist.h"

class Lien_Sur_Un_Reseau;

class Neurone_Sur_Un_Reseau {
 public:
  // Both sets are zero-filled; a count of 0 or less gives an empty set with no array.
  Neurone_Sur_Un_Reseau(int value_count, int error_count);
  virtual ~Neurone_Sur_Un_Reseau();
  Neurone_Sur_Un_Reseau(const Neurone_Sur_Un_Reseau&) = delete;
  Neurone_Sur_Un_Reseau& operator=(const Neurone_Sur_Un_Reseau&) = delete;

  virtual void Run(int);
  virtual void Learn(int);
  virtual void Epoch(int);
  // Reads a node record (id, value set, error set) and puts it in place of the node's own. On a malformed or
  // short record the stream's failbit is set and the node is left as it was.
  virtual void Lecture(std::istream& in);
  // Writes a node record; leaves 18 significant digits set on the stream.
  virtual void Enregistrement(std::ostream& out);
  virtual double Recup_Valeur(int i);
  virtual void MAJ_Valeur(double x, int i);
  virtual double Get_Error(int i);
  virtual void MAJ_Valeur_Sortie(double x, int i);
  virtual const char* Recup_Nom();
  // Writes a readable dump of the node and its links with the stream's precision; moves both lists' cursors
  // back to their heads.
  virtual void Print(std::ostream& out);

  LList& In_Links() { return in_links; }
  LList& Out_Links() { return out_links; }
  // Wires this node to `to` through `link`, as Connect(*this, to, link).
  void Create_Link_To(Neurone_Sur_Un_Reseau& to, Lien_Sur_Un_Reseau* link);

  int Id() const { return id; }
  int Value_Set_Size() const { return value_set_size; }
  int Error_Set_Size() const { return error_set_size; }

  // The process-wide node ticket: the last id handed out (-1 before the first node).
  static std::atomic<int> ticket;

  friend void Connect(Neurone_Sur_Un_Reseau& from, Neurone_Sur_Un_Reseau& to, Lien_Sur_Un_Reseau* link);

 protected:
  int id;
  double* value_set;
  int value_set_size;
  double* error_set;
  int error_set_size;
  LList in_links;
  LList out_links;
};

// The four wiring steps: append `link` to from's out links and to to's in links, then record both ends in the
// link. Nothing is checked.
void Connect(Neurone_Sur_Un_Reseau* from, Neurone_Sur_Un_Reseau* to, Lien_Sur_Un_Reseau* link);
void Connect(Neurone_Sur_Un_Reseau& from, Neurone_Sur_Un_Reseau& to, Lien_Sur_Un_Reseau& link);
void Connect(Neurone_Sur_Un_Reseau& from, Neurone_Sur_Un_Reseau& to, Lien_Sur_Un_Reseau* link);
// Removes the first link from `from` to `to` from both lists and destroys it; returns 1, or 0 when there is
// none. Never use it on a link that a network holds in its link array.
int Disconnect(Neurone_Sur_Un_Reseau* from, Neurone_Sur_Un_Reseau* to);
