// Reseau_Backpropagation: a fully connected, strictly layered feed-forward network trained by
// backpropagation with momentum, with no bias node.
//
// Layout: nodes[0 .. first_non_input-1] are the input nodes, then the hidden layers (layer 1 first), then
// nodes[first_output .. node_count-1] the output nodes. links hold layer pair by layer pair (0->1 first),
// within a pair by destination, within a destination by source. Run computes every non-input node in
// ascending order; Learn lets every non-input node learn in descending order (output layer first).
//
// Ownership: the network owns its nodes, its links (through Base_Network) and neurons_in_layer; a
// constructor that takes an array of layer sizes copies it. Constructors given fewer than 2 layers, a size
// below 1, or sizes whose node or link count does not fit in 32 bits print a message to standard error and
// abort. The file-name constructor reports a missing or malformed file through Load_Ok()/Load_Error().
//
// Thread rules: one thread builds, uses and destroys a network. Building draws node and link ids from the
// process-wide tickets and weights from the process-wide rand() sequence (see core/random.h).
#pragma once

#include <cstdlib>
#include <iostream>
#include <istream>
#include <new>
#include <ostream>

#include "adaline/basic_reseau.h"
#include "backprop/training_mode.h"

class Configuration;

class Reseau_Backpropagation : public BASIC_Reseau {
 public:
  // An empty network: no layers, no nodes, no links.
  Reseau_Backpropagation();
  Reseau_Backpropagation(double learning_rate, double momentum_term, int layer_count, int* neurons_in_layer);
  // The layer sizes follow as layer_count further int arguments.
  Reseau_Backpropagation(double learning_rate, double momentum_term, int layer_count, ...);
  // Loads the named network file. Check Load_Ok() afterwards.
  explicit Reseau_Backpropagation(const char* file_name);
  ~Reseau_Backpropagation() override;

  void Run(int) override;
  void Learn(int) override;
  // id, layer_count, the layer sizes, then the counts and records. Checked: a failure is reported by
  // Load_Ok()/Load_Error() and leaves a network with no nodes.
  void Lecture(std::istream& in) override;
  void Enregistrement(std::ostream& out) override;
  // Value 0 of output node i.
  double Recup_Valeur(int i) override;
  // Error 0 of output node i: its target before Learn, its delta after.
  double Get_Error(int i) override;
  // Sets error 0 (the target) of output node i.
  void MAJ_Valeur_Sortie(double target, int i) override;
  const char* Recup_Nom() override;
  void Creation_du_Reseau() override;
  // Output node i takes pattern->Out(i) as its target, for every node of the output layer.
  virtual void MAJ_Valeur_Sortie(Configuration* pattern);
  virtual int Recup_Nombre_Couche();
  virtual int Recup_NombreNeur_Dans_Couche(int i);

  using BASIC_Reseau::MAJ_Valeur;

  // Gives every computing node the mode (backprop/training_mode.h): hidden nodes its bias, output nodes all
  // of it. A plain mode changes nothing. REQUIRES: a built or loaded network whose computing nodes are
  // CFX_Neurones_Sortie (or derived).
  void Set_Training_Mode(const Training_Mode& mode);
  // The mode of the output layer's first node (plain for a network without one).
  Training_Mode Mode();
  // Sets the learning rate and the momentum of every computing node (values 1 and 2).
  void Set_Rates(double learning_rate, double momentum_term);

  int First_Non_Input() const { return first_non_input; }
  int First_Output() const { return first_output; }

 protected:
  // Validates and stores the layer sizes, the rates and both counts; aborts on a caller error.
  void Set_Layers(double learning_rate, double momentum_term, int layer_count, const int* sizes);
  // True when node_count and link_count are those of the layer sizes; otherwise records a failed load.
  bool Counts_Match_Layers();
  // Builds the layout above from nodes and links of the four classes (shared with Cogniflux_Network). With
  // check_links, a link that cannot be allocated is reported on standard output ("Error - Failed to
  // allocate link <m>") and the process aborts, since the network cannot be wired without it.
  template <class Input, class Hidden, class Output, class Link>
  void Build(bool check_links);

  int layer_count;
  int first_non_input;
  int first_output;
  int* neurons_in_layer;
  double momentum_term;
};

template <class Input, class Hidden, class Output, class Link>
void Reseau_Backpropagation::Build(bool check_links) {
  if (!Counts_Match_Layers()) return;
  nodes = new Neurone_Sur_Un_Reseau*[node_count]();
  links = new Lien_Sur_Un_Reseau*[link_count]();
  int k = 0;
  for (int i = 0; i < neurons_in_layer[0]; ++i) nodes[k++] = new Input();
  first_non_input = k;
  for (int l = 1; l <= layer_count - 2; ++l) {
    for (int i = 0; i < neurons_in_layer[l]; ++i) nodes[k++] = new Hidden(learning_rate, momentum_term, 3, 1);
  }
  first_output = k;
  for (int i = 0; i < neurons_in_layer[layer_count - 1]; ++i) {
    nodes[k++] = new Output(learning_rate, momentum_term, 3, 1);
  }
  for (int m = 0; m < link_count; ++m) {
    if (!check_links) {
      links[m] = new Link(2);
      continue;
    }
    links[m] = new (std::nothrow) Link(2);
    if (links[m] == nullptr) {
      std::cout << "Error - Failed to allocate link " << m << std::endl;
      std::abort();
    }
  }
  int m = 0;
  int source_base = 0;
  int destination_base = first_non_input;
  for (int l = 0; l <= layer_count - 2; ++l) {
    for (int d = 0; d < neurons_in_layer[l + 1]; ++d) {
      for (int s = 0; s < neurons_in_layer[l]; ++s) {
        Connect(*nodes[source_base + s], *nodes[destination_base + d], links[m]);
        ++m;
      }
    }
    source_base = destination_base;
    destination_base += neurons_in_layer[l + 1];
  }
}
