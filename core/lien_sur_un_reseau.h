// Lien_Sur_Un_Reseau: the link, root class of every link.
//
// A link joins its in node (the source) to its out node (the destination) and owns a value set whose value 0
// is the weight. It never owns or touches its nodes beyond reading them through their virtual operations;
// it is owned by the network that built it. Indexes into the set are not checked.
//
// Thread rules: used by one thread at a time, within one network. The link ticket is shared by every thread
// and taking a ticket is one atomic step.
#pragma once

#include <atomic>
#include <istream>
#include <ostream>

class Neurone_Sur_Un_Reseau;

class Lien_Sur_Un_Reseau {
 public:
  // `size` values, zero-filled (none for a size of 0 or less); no in node, no out node.
  explicit Lien_Sur_Un_Reseau(int size);
  virtual ~Lien_Sur_Un_Reseau();
  Lien_Sur_Un_Reseau(const Lien_Sur_Un_Reseau&) = delete;
  Lien_Sur_Un_Reseau& operator=(const Lien_Sur_Un_Reseau&) = delete;

  // Plain link record: id, then the set size and every value; leaves 18 significant digits set.
  virtual void Enregistrement(std::ostream& out);
  // Reads a plain link record; on a malformed record sets failbit and leaves the link as it was.
  virtual void Lecture(std::istream& in);
  virtual double Recup_Valeur(int i);
  virtual void MAJ_Valeur(double x, int i);
  // The node ids are ignored.
  virtual void Set_In_Node(Neurone_Sur_Un_Reseau* node, int node_id);
  virtual void Set_Out_Node(Neurone_Sur_Un_Reseau* node, int node_id);
  virtual Neurone_Sur_Un_Reseau* In_Node();
  virtual Neurone_Sur_Un_Reseau* Out_Node();
  virtual const char* Recup_Nom();
  // Adds d to the weight.
  virtual void MAJ_Poids(double d);
  virtual double In_Value(int i);
  virtual double Out_Value(int i);
  virtual double In_Error(int i);
  virtual double Out_Error(int i);
  virtual double Weighted_In_Value(int i);
  virtual double Weighted_Out_Value(int i);
  virtual double Weighted_In_Error(int i);
  virtual double Weighted_Out_Error(int i);
  virtual int Get_Set_Size();
  virtual void Epoch(int);

  int Id() const { return id; }

  // The process-wide link ticket: the last id handed out (-1 before the first link).
  static std::atomic<int> ticket;

 protected:
  int id;
  double* value_set;
  Neurone_Sur_Un_Reseau* in_node;
  Neurone_Sur_Un_Reseau* out_node;
  int set_size;
};
