// BASIC_Reseau: the one-layer ADALINE network, and the base class of the backpropagation network.
//
// With n inputs it holds n input nodes, one bias node and one ADALINE node (the output, always the last
// node), each input and the bias linked to the ADALINE node by one ADALINE link: node_count n + 2,
// link_count n + 1. It owns its nodes and links (through Base_Network). It is built from a number of inputs,
// or loaded from a network file; a load that fails is reported by Load_Ok()/Load_Error().
//
// Thread rules: one thread builds, uses and destroys a network. Building draws node and link ids from the
// process-wide tickets and weights from the process-wide rand() sequence (see core/random.h).
#pragma once

#include <istream>
#include <ostream>

#include "core/base_network.h"

class Configuration;

class BASIC_Reseau : public Base_Network {
 public:
  // An empty network: no nodes, no links; learning rate 0.0.
  BASIC_Reseau();
  // n inputs (n >= 0; a negative n aborts with a message), learning rate 0.0.
  explicit BASIC_Reseau(int n);
  BASIC_Reseau(int n, double rate);
  // Loads the named network file with BASIC_Reseau::Lecture. Check Load_Ok() afterwards.
  explicit BASIC_Reseau(const char* name);

  void Run(int) override;
  void Learn(int) override;
  // The network id, then the counts and records. A failed read is reported by Load_Ok()/Load_Error().
  void Lecture(std::istream& in) override;
  void Enregistrement(std::ostream& out) override;
  // The output node's value 0, whatever the index.
  double Recup_Valeur(int) override;
  // Value 0 of node i.
  void MAJ_Valeur(double x, int i) override;
  const char* Recup_Nom() override;
  void Creation_du_Reseau() override;
  void Chargement_Des_Donnees() override;
  // Node i takes input i of the pattern, for every input of the pattern.
  virtual void MAJ_Valeur(Configuration* c);

 protected:
  // Reads the network id into `id`; false (load failed, failbit set) when it cannot be read.
  bool Read_Network_Id(std::istream& in);
  // Opens `name` and runs Lecture on it, or records that it cannot be opened.
  void Load_File(const char* name);

  double learning_rate;
};
