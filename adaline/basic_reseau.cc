/*
 * Builds, runs, trains, saves and loads a one-layer network whose last node does the computing. A
 * build from an input count sets the node and link counts first, because Creation_du_Reseau works
 * from those alone. Input values are stored in the first nodes, then Run computes the last node
 * from them and Learn adjusts the weights of its in links, using the output that Run left there.
 */
#include "adaline/basic_reseau.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "adaline/adaline_link.h"
#include "adaline/adaline_node.h"
#include "core/bias_node.h"
#include "core/configuration.h"
#include "core/lien_sur_un_reseau.h"
#include "core/network_file.h"
#include "core/neurones_en_entree.h"

BASIC_Reseau::BASIC_Reseau() : learning_rate(0.0) {}

BASIC_Reseau::BASIC_Reseau(int n) : BASIC_Reseau(n, 0.0) {}

BASIC_Reseau::BASIC_Reseau(int n, double rate) : learning_rate(rate) {
  // The upper limit keeps n + 2 within a 32-bit int: 2147483645 + 2 is 2147483647.
  if (n < 0 || n > 2147483645) {
    std::cerr << "BASIC_Reseau: the number of inputs must be between 0 and 2147483645, not " << n
              << std::endl;
    std::abort();
  }
  node_count = n + 2;
  link_count = n + 1;
  // Inside a constructor this virtual call runs this class's version, even when a derived object
  // is being built.
  Creation_du_Reseau();
}

BASIC_Reseau::BASIC_Reseau(const char* name) : learning_rate(0.0) { Load_File(name); }

void BASIC_Reseau::Load_File(const char* name) {
  // The stream must not be given a null pointer, so a null name is replaced first.
  std::ifstream file(name != nullptr ? name : "");
  if (!file.is_open()) {
    Begin_Load();
    Fail_Load(std::string("cannot open the network file \"") + (name != nullptr ? name : "") + "\"");
    return;
  }
  // The whole file is read at once; the reader then converts every token where it lies.
  network_file::Memory_Stream bytes(network_file::Read_Rest(file));
  Lecture(bytes);
}

void BASIC_Reseau::Creation_du_Reseau() {
  const int n = node_count;
  const int l = link_count;
  // With 3 inputs the counts are 5 nodes and 4 links, which pass. Other combinations fail before
  // anything is allocated.
  if (n < 2 || l != n - 1) {
    Fail_Load("an ADALINE network needs at least 2 nodes and one link fewer than nodes, not " +
              std::to_string(n) + " nodes and " + std::to_string(l) + " links");
    return;
  }
  // The trailing () sets every slot to null until its object is made.
  nodes = new Neurone_Sur_Un_Reseau*[n]();
  links = new Lien_Sur_Un_Reseau*[l]();
  for (int i = 0; i <= n - 3; ++i) nodes[i] = new Neurones_En_Entree();
  nodes[n - 2] = new Bias_Node();
  nodes[n - 1] = new ADALINE_Node(learning_rate);
  for (int k = 0; k < l; ++k) links[k] = new ADALINE_Link();
  // Link k joins node k to the last node, so the bias has the last link.
  for (int k = 0; k < l; ++k) Connect(*nodes[k], *nodes[n - 1], links[k]);
}

void BASIC_Reseau::Run(int) {
  Chargement_Des_Donnees();
  nodes[node_count - 1]->Run(0);
}

void BASIC_Reseau::Learn(int) { nodes[node_count - 1]->Learn(0); }

bool BASIC_Reseau::Read_Network_Id(std::istream& in) {
  network_file::Read_Report report(in);
  if (!network_file::Read_Int(in, id, "the network id")) {
    Fail_Load(in, report.Text());
    return false;
  }
  return true;
}

void BASIC_Reseau::Lecture(std::istream& in) {
  Begin_Load();
  if (!Read_Network_Id(in)) return;
  Load_Nodes_Links(in);
}

void BASIC_Reseau::Enregistrement(std::ostream& out) {
  network_file::Write_Int(out, id);
  out.put('\n');
  Save_Nodes_Links(out);
}

double BASIC_Reseau::Recup_Valeur(int) { return nodes[node_count - 1]->Recup_Valeur(0); }

void BASIC_Reseau::MAJ_Valeur(double x, int i) { nodes[i]->MAJ_Valeur(x, 0); }

const char* BASIC_Reseau::Recup_Nom() { return "BASIC_Reseau"; }

void BASIC_Reseau::Chargement_Des_Donnees() {
  // With no in links, the values set through MAJ_Valeur stay in place for the run.
  if (in_links.Count() == 0) return;
  in_links.Reset_To_Head();
  for (int i = 0; i < in_links.Count(); ++i) {
    double x = in_links.Curr()->In_Value(0);
    MAJ_Valeur(x, i);
    in_links.Next();
  }
}

void BASIC_Reseau::MAJ_Valeur(Configuration* c) {
  // A pattern with fewer inputs than the network leaves the remaining input nodes at their earlier
  // values.
  for (int i = 0; i < c->In_Size(); ++i) nodes[i]->MAJ_Valeur(c->In(i), 0);
}
