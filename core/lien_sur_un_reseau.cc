/*
 * Stores a link's values, writes and reads them as text, and answers value and error queries.
 * Those queries hold no copy: each goes through the node pointers at the time of the call, so
 * Set_In_Node and Set_Out_Node must have supplied the nodes first. Enregistrement and Lecture use
 * the same field order, and neither touches the node pointers.
 */
#include "core/lien_sur_un_reseau.h"

#include <vector>

#include "core/network_file.h"
#include "core/neurone_sur_un_reseau.h"

std::atomic<int> Lien_Sur_Un_Reseau::ticket{-1};

// The pre-increment returns the new ticket, so the first link gets id 0. A negative size stays in
// set_size, where loops over the set run zero times.
Lien_Sur_Un_Reseau::Lien_Sur_Un_Reseau(int size)
    : id(++ticket), value_set(size > 0 ? new double[size]() : nullptr), in_node(nullptr), out_node(nullptr),
      set_size(size) {}

Lien_Sur_Un_Reseau::~Lien_Sur_Un_Reseau() { delete[] value_set; }

void Lien_Sur_Un_Reseau::Enregistrement(std::ostream& out) {
  // Must precede the values, because Write_Double takes its precision from the stream. Id 7 with
  // values 0.5 and 2 gives "7", then "2 0.5 2" on the next line.
  out.precision(network_file::kRecordPrecision);
  network_file::Write_Int(out, id);
  out.put('\n');
  network_file::Write_Int(out, set_size);
  for (int i = 0; i < set_size; ++i) {
    out.put(' ');
    network_file::Write_Double(out, value_set[i]);
  }
  out.put('\n');
}

void Lien_Sur_Un_Reseau::Lecture(std::istream& in) {
  int new_id = 0;
  int size = 0;
  if (!network_file::Read_Int(in, new_id, "the link id")) return;
  if (!network_file::Read_Int(in, size, "the link's value count")) return;
  if (size < 0) {
    network_file::Read_Fail(in, "the link's value count is negative (" + std::to_string(size) + ")");
    return;
  }
  // Grows only as values are read, so a count larger than the record fails at the first missing
  // value, before the link is changed.
  std::vector<double> values;
  for (int i = 0; i < size; ++i) {
    double value = 0.0;
    if (!network_file::Read_Double(in, value, "a link value")) return;
    values.push_back(value);
  }
  id = new_id;
  delete[] value_set;
  value_set = size > 0 ? new double[size] : nullptr;
  for (int i = 0; i < size; ++i) value_set[i] = values[i];
  set_size = size;
}

double Lien_Sur_Un_Reseau::Recup_Valeur(int i) { return value_set[i]; }
void Lien_Sur_Un_Reseau::MAJ_Valeur(double x, int i) { value_set[i] = x; }
void Lien_Sur_Un_Reseau::Set_In_Node(Neurone_Sur_Un_Reseau* node, int) { in_node = node; }
void Lien_Sur_Un_Reseau::Set_Out_Node(Neurone_Sur_Un_Reseau* node, int) { out_node = node; }
Neurone_Sur_Un_Reseau* Lien_Sur_Un_Reseau::In_Node() { return in_node; }
Neurone_Sur_Un_Reseau* Lien_Sur_Un_Reseau::Out_Node() { return out_node; }
const char* Lien_Sur_Un_Reseau::Recup_Nom() { return "BASE_LINK"; }
// Needs a set of at least one value, as do the weighted queries below.
void Lien_Sur_Un_Reseau::MAJ_Poids(double d) { value_set[0] = value_set[0] + d; }
double Lien_Sur_Un_Reseau::In_Value(int i) { return in_node->Recup_Valeur(i); }
double Lien_Sur_Un_Reseau::Out_Value(int i) { return out_node->Recup_Valeur(i); }
double Lien_Sur_Un_Reseau::In_Error(int i) { return in_node->Get_Error(i); }
double Lien_Sur_Un_Reseau::Out_Error(int i) { return out_node->Get_Error(i); }
double Lien_Sur_Un_Reseau::Weighted_In_Value(int i) { return in_node->Recup_Valeur(i) * value_set[0]; }
double Lien_Sur_Un_Reseau::Weighted_Out_Value(int i) { return out_node->Recup_Valeur(i) * value_set[0]; }
double Lien_Sur_Un_Reseau::Weighted_In_Error(int i) { return in_node->Get_Error(i) * value_set[0]; }
double Lien_Sur_Un_Reseau::Weighted_Out_Error(int i) { return out_node->Get_Error(i) * value_set[0]; }
int Lien_Sur_Un_Reseau::Get_Set_Size() { return set_size; }
// Does nothing here; a derived link can override it.
void Lien_Sur_Un_Reseau::Epoch(int) {}
