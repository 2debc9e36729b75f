/*
 * Builds, runs, trains, loads and saves a layered network held as one flat array of nodes and one
 * of links. The constructors taking sizes go through Set_Layers, which stores sizes and counts,
 * and then Creation_du_Reseau, which wires the objects; Lecture takes the sizes from a stream
 * instead. Count_Layers is the shared check on both routes: a bad size aborts in Set_Layers but
 * becomes a load error in Lecture. Afterwards first_non_input and first_output divide the node
 * array, and a training step is Run, then setting targets, then Learn.
 */
#include "backprop/reseau_backpropagation.h"

#include <cstdarg>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "backprop/cfx_laisons.h"
#include "backprop/cfx_neurones_caches.h"
#include "backprop/cfx_neurones_sortie.h"
#include "core/configuration.h"
#include "core/lien_sur_un_reseau.h"
#include "core/network_file.h"
#include "core/neurones_en_entree.h"

namespace {

constexpr std::int64_t kMaxCount = std::numeric_limits<int>::max();

// The node and link counts of a list of layer sizes, or a reason why they describe no network.
struct Layer_Counts {
  std::int64_t nodes = 0;
  std::int64_t links = 0;
  std::string problem;
};

// Sizes 3, 4, 2 give 3 + 4 + 2 = 9 nodes and 3 * 4 + 4 * 2 = 20 links. A layer count below 2
// returns before sizes is read, so sizes may be null in that case.
Layer_Counts Count_Layers(int layer_count, const int* sizes) {
  Layer_Counts counts;
  if (layer_count < 2) {
    counts.problem = "a network needs at least 2 layers, not " + std::to_string(layer_count);
    return counts;
  }
  for (int i = 0; i < layer_count; ++i) {
    if (sizes[i] < 1) {
      counts.problem = "layer " + std::to_string(i) + " has " + std::to_string(sizes[i]) +
                       " nodes; every layer needs at least 1";
      return counts;
    }
    counts.nodes += sizes[i];
    if (i > 0) counts.links += static_cast<std::int64_t>(sizes[i - 1]) * sizes[i];
    // Tested after every layer, not once at the end: both totals then enter each step within int
    // range, and one product of two ints added to them cannot overflow 64 bits.
    if (counts.nodes > kMaxCount || counts.links > kMaxCount) {
      counts.problem = "the layer sizes give more than 2147483647 nodes or links";
      return counts;
    }
  }
  return counts;
}

}  // namespace

// The null neurons_in_layer matters: Set_Layers, Lecture and the destructor all delete[] it
// whatever happened before.
Reseau_Backpropagation::Reseau_Backpropagation()
    : layer_count(0), first_non_input(0), first_output(0), neurons_in_layer(nullptr), momentum_term(0.0) {}

Reseau_Backpropagation::Reseau_Backpropagation(double learning_rate, double momentum_term, int layer_count,
                                               int* neurons_in_layer)
    : Reseau_Backpropagation() {
  Set_Layers(learning_rate, momentum_term, layer_count, neurons_in_layer);
  // The counts must already be stored by Set_Layers, because Build compares them with the layer
  // sizes first. A derived class's override is not reached from here.
  Reseau_Backpropagation::Creation_du_Reseau();
}

Reseau_Backpropagation::Reseau_Backpropagation(double learning_rate, double momentum_term, int layer_count,
                                               ...)
    : Reseau_Backpropagation() {
  std::vector<int> sizes;
  std::va_list arguments;
  va_start(arguments, layer_count);
  // Each size must be passed as an int; another type, such as a double, is undefined behaviour. A
  // count of zero or less reads no argument and is refused in Set_Layers.
  for (int i = 0; i < layer_count; ++i) sizes.push_back(va_arg(arguments, int));
  va_end(arguments);
  Set_Layers(learning_rate, momentum_term, layer_count, sizes.data());
  Reseau_Backpropagation::Creation_du_Reseau();
}

Reseau_Backpropagation::Reseau_Backpropagation(const char* file_name) : Reseau_Backpropagation() {
  Load_File(file_name);
}

Reseau_Backpropagation::~Reseau_Backpropagation() { delete[] neurons_in_layer; }

void Reseau_Backpropagation::Set_Layers(double learning_rate, double momentum_term, int layer_count,
                                        const int* sizes) {
  Layer_Counts counts;
  // Null sizes with fewer than 2 layers go to Count_Layers, which reports the layer count without
  // touching the pointer.
  if (sizes == nullptr && layer_count >= 2) {
    counts.problem = "no layer sizes were given";
  } else {
    counts = Count_Layers(layer_count, sizes);
  }
  if (!counts.problem.empty()) {
    std::cerr << "Reseau_Backpropagation: cannot build the network: " << counts.problem << std::endl;
    std::abort();
  }
  // The old array is freed before the copy, so sizes must not point to the network's own
  // neurons_in_layer.
  delete[] neurons_in_layer;
  this->layer_count = layer_count;
  neurons_in_layer = new int[layer_count];
  for (int i = 0; i < layer_count; ++i) neurons_in_layer[i] = sizes[i];
  node_count = static_cast<int>(counts.nodes);
  link_count = static_cast<int>(counts.links);
  this->learning_rate = learning_rate;
  this->momentum_term = momentum_term;
}

bool Reseau_Backpropagation::Counts_Match_Layers() {
  if (neurons_in_layer == nullptr) {
    Fail_Load("the network has no layer sizes");
    return false;
  }
  Layer_Counts counts = Count_Layers(layer_count, neurons_in_layer);
  if (!counts.problem.empty()) {
    Fail_Load(counts.problem);
    return false;
  }
  // Build relies on this agreement: it allocates by node_count and link_count but fills by layer
  // sizes, so a smaller count would make it write past the arrays.
  if (counts.nodes != node_count || counts.links != link_count) {
    Fail_Load("the counts (" + std::to_string(node_count) + " nodes, " + std::to_string(link_count) +
              " links) do not agree with the layer sizes (" + std::to_string(counts.nodes) + " nodes, " +
              std::to_string(counts.links) + " links)");
    return false;
  }
  return true;
}

// Build assigns new nodes and links arrays without freeing earlier ones, so call this only while
// the network holds none.
void Reseau_Backpropagation::Creation_du_Reseau() {
  Build<Neurones_En_Entree, CFX_Neurones_Caches, CFX_Neurones_Sortie, CFX_Laisons>(true);
}

void Reseau_Backpropagation::Run(int) {
  Chargement_Des_Donnees();
  // Ascending order finishes each layer before the next one reads its values.
  for (int i = first_non_input; i < node_count; ++i) nodes[i]->Run(0);
  // Softmax output nodes keep their sums; the layer's softmax makes them its outputs.
  if (node_count > first_output && Node_Mode(*nodes[first_output]).softmax) {
    // All the sums are copied out before any node is overwritten, since each softmax output
    // depends on the whole layer.
    std::vector<double> z(static_cast<std::size_t>(node_count - first_output));
    for (std::size_t j = 0; j < z.size(); ++j) z[j] = nodes[first_output + int(j)]->Recup_Valeur(0);
    Softmax_In_Place(z.data(), int(z.size()));
    for (std::size_t j = 0; j < z.size(); ++j) nodes[first_output + int(j)]->MAJ_Valeur(z[j], 0);
  }
}

// Because a plain mode returns at once, this cannot switch off a mode given earlier.
void Reseau_Backpropagation::Set_Training_Mode(const Training_Mode& mode) {
  if (mode.Plain()) return;
  for (int i = first_non_input; i < node_count; ++i) {
    auto* node = dynamic_cast<CFX_Neurones_Sortie*>(nodes[i]);
    if (node != nullptr) node->Set_Mode_Code(i >= first_output ? mode.Output_Code() : mode.Hidden_Code());
  }
}

Training_Mode Reseau_Backpropagation::Mode() {
  return node_count > first_output ? Node_Mode(*nodes[first_output]) : Training_Mode{};
}

// Only the nodes change; the network's own learning_rate and momentum_term members keep their
// values.
void Reseau_Backpropagation::Set_Rates(double learning_rate, double momentum_term) {
  for (int i = first_non_input; i < node_count; ++i) {
    // Writing value 2 needs a set of at least three values, the size Build gives computing nodes.
    if (nodes[i]->Value_Set_Size() < 3) continue;
    nodes[i]->MAJ_Valeur(learning_rate, 1);
    nodes[i]->MAJ_Valeur(momentum_term, 2);
  }
}

// Errors arriving on the network's own out_links replace the targets of the matching output nodes;
// links beyond the output count are walked but ignored. Without out_links, the targets set through
// MAJ_Valeur_Sortie stand.
void Reseau_Backpropagation::Learn(int) {
  const int outputs = node_count - first_output;
  out_links.Reset_To_Head();
  for (int i = 0; i < out_links.Count(); ++i) {
    if (i < outputs) nodes[first_output + i]->MAJ_Valeur_Sortie(out_links.Curr()->Out_Error(0), 0);
    out_links.Next();
  }
  // Descending order gives every node of a layer its delta before the layer below sums those
  // deltas through its links.
  for (int i = node_count - 1; i >= first_non_input; --i) nodes[i]->Learn(0);
}

// The new sizes stay in a local vector until all are read and accepted, so a failure before that
// never stores a partial list.
void Reseau_Backpropagation::Lecture(std::istream& in) {
  Begin_Load();
  Release_Structure();
  if (!Read_Network_Id(in)) return;
  network_file::Read_Report report(in);
  int new_layer_count = 0;
  if (!network_file::Read_Int(in, new_layer_count, "the layer count")) {
    Fail_Load(in, report.Text());
    return;
  }
  if (new_layer_count < 2) {
    Fail_Load(in, "a network needs at least 2 layers, the file gives " + std::to_string(new_layer_count));
    return;
  }
  // Sizes are collected as they are read, so a huge layer count in a short file allocates nothing for it.
  std::vector<int> sizes;
  for (int i = 0; i < new_layer_count; ++i) {
    int size = 0;
    if (!network_file::Read_Int(in, size, "a layer size")) {
      Fail_Load(in, "layer size " + std::to_string(i) + ": " + report.Text());
      return;
    }
    sizes.push_back(size);
  }
  // Only the problem text is used here; the node and link counts themselves come later in the
  // file.
  Layer_Counts counts = Count_Layers(new_layer_count, sizes.data());
  if (!counts.problem.empty()) {
    Fail_Load(in, counts.problem);
    return;
  }
  delete[] neurons_in_layer;
  neurons_in_layer = new int[new_layer_count];
  for (int i = 0; i < new_layer_count; ++i) neurons_in_layer[i] = sizes[i];
  layer_count = new_layer_count;
  Load_Nodes_Links(in);
}

// The layer count has to precede the sizes, as Lecture uses it to know how many to read.
void Reseau_Backpropagation::Enregistrement(std::ostream& out) {
  network_file::Write_Int(out, id);
  out.put('\n');
  network_file::Write_Int(out, layer_count);
  out.put('\n');
  for (int i = 0; i < layer_count; ++i) {
    network_file::Write_Int(out, neurons_in_layer[i]);
    out.put('\n');
  }
  Save_Nodes_Links(out);
}

// With layers 3, 4, 2, first_output is 7, so i = 1 reads nodes[8]. The index is not checked and
// must be below the output layer's size.
double Reseau_Backpropagation::Recup_Valeur(int i) { return nodes[first_output + i]->Recup_Valeur(0); }

double Reseau_Backpropagation::Get_Error(int i) { return nodes[first_output + i]->Get_Error(0); }

void Reseau_Backpropagation::MAJ_Valeur_Sortie(double target, int i) {
  nodes[first_output + i]->MAJ_Valeur_Sortie(target, 0);
}

// Needs a network with layers, and a pattern with at least as many outputs as the last layer has
// nodes.
void Reseau_Backpropagation::MAJ_Valeur_Sortie(Configuration* pattern) {
  for (int i = 0; i < neurons_in_layer[layer_count - 1]; ++i) {
    nodes[first_output + i]->MAJ_Valeur_Sortie(pattern->Out(i), 0);
  }
}

const char* Reseau_Backpropagation::Recup_Nom() { return "BACKPROP_NETWORK"; }

int Reseau_Backpropagation::Recup_Nombre_Couche() { return layer_count; }

int Reseau_Backpropagation::Recup_NombreNeur_Dans_Couche(int i) { return neurons_in_layer[i]; }
