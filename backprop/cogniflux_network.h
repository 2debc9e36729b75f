// Cogniflux_Network: the backpropagation network whose node and link classes are fixed by four template
// parameters: the input node class, the hidden node class, the output node class and the link class.
// Hidden and output classes are built with (learning_rate, momentum_term, 3, 1), the input class with no
// argument, the link class with (2). It adds no field and overrides only the destructor, Recup_Nom and
// Creation_du_Reseau; everything else, including ownership, checked loading (Load_Ok()/Load_Error()) and the
// thread rules, is that of Reseau_Backpropagation.
//
// Server_Network is the one instance the server trains, saves and loads.
#pragma once

#include "backprop/cfx_laisons.h"
#include "backprop/cfx_neurones_caches.h"
#include "backprop/cfx_neurones_sortie.h"
#include "backprop/reseau_backpropagation.h"
#include "core/neurones_en_entree.h"

template <class Input, class Hidden, class Output, class Link>
class Cogniflux_Network : public Reseau_Backpropagation {
 public:
  // Copies the layer sizes and builds with the four classes. A layer count below 2 or a size below 1 aborts.
  Cogniflux_Network(double learning_rate, double momentum_term, int layer_count, int* neurons_in_layer) {
    Set_Layers(learning_rate, momentum_term, layer_count, neurons_in_layer);
    Cogniflux_Network::Creation_du_Reseau();
  }
  // Loads the named network file, building with the four classes. Check Load_Ok() afterwards.
  explicit Cogniflux_Network(const char* file_name) { Load_File(file_name); }
  ~Cogniflux_Network() override = default;

  const char* Recup_Nom() override { return "COGNIFLUX"; }
  void Creation_du_Reseau() override { Build<Input, Hidden, Output, Link>(false); }
};

using Server_Network =
    Cogniflux_Network<Neurones_En_Entree, CFX_Neurones_Caches, CFX_Neurones_Sortie, CFX_Laisons>;
