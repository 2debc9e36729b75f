// Base_Network: the root class of every network; a network is itself a node (with empty sets), so it can be
// wired into larger structures by the same links.
//
// The network owns its node array and its link array and every node and link they point to; it destroys the
// nodes first, then the links. Saving writes the two counts and then every node and link record in array
// order; loading reads the counts, lets the derived class build a fresh structure of that shape
// (Creation_du_Reseau) and then reads every record into the object at the same position.
//
// Loading is the one checked path of the library: a short or malformed file, counts the derived class cannot
// build, counts too large for the rest of the file, or records that would leave a node with fewer values or
// error terms than its class needs make the load fail. A failed load sets failbit on the stream, releases the
// structure built so far, and is reported by Load_Ok()/Load_Error(); such a network is only safe to destroy.
//
// Thread rules: a network and everything it owns are used by the one thread that built or loaded it.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "core/neurone_sur_un_reseau.h"

class Lien_Sur_Un_Reseau;

class Base_Network : public Neurone_Sur_Un_Reseau {
 public:
  // Takes the next node id, before any of its nodes; both counts 0, no arrays.
  Base_Network();
  ~Base_Network() override;

  // Epoch(n) on every node, then on every link, in array order.
  void Epoch(int n) override;
  const char* Recup_Nom() override;
  // Print(out) on every node in array order.
  void Print(std::ostream& out) override;
  // Builds the structure from node_count and link_count (and the derived class's parameters). Does nothing
  // here.
  virtual void Creation_du_Reseau();
  // Copies the values arriving on the network's own in links into its input nodes. Does nothing here.
  virtual void Chargement_Des_Donnees();
  // node_count, link_count, then every node record and every link record.
  virtual void Save_Nodes_Links(std::ostream& out);
  // Reads the counts, builds through Creation_du_Reseau, reads every record. Releases a structure built
  // before. On failure: failbit on the stream, no structure, Load_Ok() false. Unless `in` is a
  // network_file::Memory_Stream, the rest of it is first read into one and the records are read from there;
  // a stream that can seek is then put back just after the last byte the reads took.
  virtual void Load_Nodes_Links(std::istream& in);

  // True unless the last load into this network failed.
  bool Load_Ok() const { return load_error.empty(); }
  // Empty when the last load succeeded, else a sentence naming the problem.
  const std::string& Load_Error() const { return load_error; }

  int Node_Count() const { return node_count; }
  int Link_Count() const { return link_count; }
  Neurone_Sur_Un_Reseau* Node_At(int i) const { return nodes[i]; }
  Lien_Sur_Un_Reseau* Link_At(int i) const { return links[i]; }

 protected:
  // Starts a load: forgets the previous load's error.
  void Begin_Load() { load_error.clear(); }
  // Records the reason of a failed load (the first one wins), releases the structure and sets failbit.
  void Fail_Load(std::istream& in, const std::string& reason);
  // Records a reason found before any stream was read.
  void Fail_Load(const std::string& reason);
  // Destroys every node, then every link, then both arrays; both counts become 0.
  void Release_Structure();

  int node_count;
  int link_count;
  Neurone_Sur_Un_Reseau** nodes;
  Lien_Sur_Un_Reseau** links;

 private:
  // Load_Nodes_Links on a stream whose remaining size is known.
  void Load_Measured(std::istream& in);

  std::string load_error;
};
