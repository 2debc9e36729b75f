/*
 * Holds a node's numbers, moves them to and from streams, and wires nodes together. Construction
 * draws an id from the shared ticket and allocates both sets, which the destructor frees. Lecture
 * expects the order that Enregistrement writes: id, value set, error set. Connect enters one link
 * in the lists of both nodes and records the ends in the link, and Disconnect relies on that
 * record to find it again.
 */
#include "core/neurone_sur_un_reseau.h"

#include <vector>

#include "core/lien_sur_un_reseau.h"
#include "core/network_file.h"

std::atomic<int> Neurone_Sur_Un_Reseau::ticket{-1};

namespace {

// A new zero-filled array of `count` doubles, or nullptr for a count of 0 or less.
double* New_Set(int count) {
  if (count <= 0) return nullptr;
  // The empty parentheses zero the array; without them the doubles would start indeterminate.
  return new double[count]();
}

// Copies a set read from a stream into a new array.
double* Copy_Set(const std::vector<double>& values) {
  // An empty set is a null array here too, matching what New_Set gives the constructor.
  if (values.empty()) return nullptr;
  double* set = new double[values.size()];
  for (std::size_t i = 0; i < values.size(); ++i) set[i] = values[i];
  return set;
}

// Reads a set size and that many doubles. The values are collected as they come, so a huge size in a short
// file fails at the end of the file without allocating for the size.
bool Read_Set(std::istream& in, std::vector<double>& values, const char* count_name, const char* value_name) {
  int count = 0;
  if (!network_file::Read_Int(in, count, count_name)) return false;
  // Without this test a negative count would skip the loop below and pass as an empty set.
  if (count < 0) {
    network_file::Read_Fail(in, std::string(count_name) + " is negative (" + std::to_string(count) + ")");
    return false;
  }
  for (int i = 0; i < count; ++i) {
    double value = 0.0;
    if (!network_file::Read_Double(in, value, value_name)) return false;
    values.push_back(value);
  }
  return true;
}

// The size comes first because Read_Set needs it to know how many values follow; an empty set is a
// line with only its size.
void Write_Set(std::ostream& out, const double* set, int size) {
  network_file::Write_Int(out, size);
  for (int i = 0; i < size; ++i) {
    out.put(' ');
    network_file::Write_Double(out, set[i]);
  }
  out.put('\n');
}

void Print_Values(std::ostream& out, const double* set, int size) {
  for (int i = 0; i < size; ++i) {
    network_file::Write_Double(out, set[i]);
    out.put(' ');
  }
}

void Print_Link(std::ostream& out, Lien_Sur_Un_Reseau* link, const char* label, const char* end_label,
                Neurone_Sur_Un_Reseau* end) {
  out << label;
  network_file::Write_Int(out, link->Id());
  out << "  Link Name: " << link->Recup_Nom() << end_label;
  // An end that is not attached prints as -1, which differs from the first id handed out, 0.
  network_file::Write_Int(out, end != nullptr ? end->Id() : -1);
  out << "  Value Set: ";
  for (int j = 0; j < link->Get_Set_Size(); ++j) {
    network_file::Write_Double(out, link->Recup_Valeur(j));
    out.put(' ');
  }
  out << std::endl;
}

}  // namespace

// The ticket starts at -1 and is incremented before use, so the first node gets id 0. Sizes are
// clamped to agree with New_Set: a count of -2 gives a null array and size 0.
Neurone_Sur_Un_Reseau::Neurone_Sur_Un_Reseau(int value_count, int error_count)
    : id(++ticket),
      value_set(New_Set(value_count)),
      value_set_size(value_count > 0 ? value_count : 0),
      error_set(New_Set(error_count)),
      error_set_size(error_count > 0 ? error_count : 0) {}

// Deleting a null array does nothing, so empty sets need no test.
Neurone_Sur_Un_Reseau::~Neurone_Sur_Un_Reseau() {
  delete[] value_set;
  delete[] error_set;
}

void Neurone_Sur_Un_Reseau::Run(int) {}
void Neurone_Sur_Un_Reseau::Learn(int) {}
void Neurone_Sur_Un_Reseau::Epoch(int) {}

void Neurone_Sur_Un_Reseau::Lecture(std::istream& in) {
  int new_id = 0;
  std::vector<double> values;
  std::vector<double> errors;
  if (!network_file::Read_Int(in, new_id, "the node id")) return;
  if (!Read_Set(in, values, "the value count", "a value")) return;
  if (!Read_Set(in, errors, "the error count", "an error term")) return;
  // All three reads have succeeded by this point; a failed one returns above, before the old id
  // and arrays are touched.
  id = new_id;
  delete[] value_set;
  value_set = Copy_Set(values);
  value_set_size = static_cast<int>(values.size());
  delete[] error_set;
  error_set = Copy_Set(errors);
  error_set_size = static_cast<int>(errors.size());
}

void Neurone_Sur_Un_Reseau::Enregistrement(std::ostream& out) {
  // A double needs 17 significant digits to survive a trip through decimal text, so the 18 set
  // here lose nothing.
  out.precision(network_file::kRecordPrecision);
  network_file::Write_Int(out, id, 4);
  out.put('\n');
  Write_Set(out, value_set, value_set_size);
  Write_Set(out, error_set, error_set_size);
}

double Neurone_Sur_Un_Reseau::Recup_Valeur(int i) { return value_set[i]; }
void Neurone_Sur_Un_Reseau::MAJ_Valeur(double x, int i) { value_set[i] = x; }
double Neurone_Sur_Un_Reseau::Get_Error(int i) { return error_set[i]; }
// Stores into the error set, not the value set; Get_Error(i) reads it back.
void Neurone_Sur_Un_Reseau::MAJ_Valeur_Sortie(double x, int i) { error_set[i] = x; }
const char* Neurone_Sur_Un_Reseau::Recup_Nom() { return "BASE_NODE"; }

void Neurone_Sur_Un_Reseau::Print(std::ostream& out) {
  out << "Node ID: ";
  network_file::Write_Int(out, id);
  out << "   Node Name: " << Recup_Nom() << std::endl;
  out << "Value Set: ";
  Print_Values(out, value_set, value_set_size);
  out << std::endl;
  out << "Error Set: ";
  Print_Values(out, error_set, error_set_size);
  out << std::endl;
  // The loop steps the list's shared cursor, so nothing called inside it may move that cursor.
  in_links.Reset_To_Head();
  for (int i = 0; i < in_links.Count(); ++i) {
    Lien_Sur_Un_Reseau* link = in_links.Curr();
    Print_Link(out, link, "   In Link ID : ", "  Source Node: ", link->In_Node());
    in_links.Next();
  }
  out_links.Reset_To_Head();
  for (int i = 0; i < out_links.Count(); ++i) {
    Lien_Sur_Un_Reseau* link = out_links.Curr();
    Print_Link(out, link, "   Out Link ID: ", "  Dest Node  : ", link->Out_Node());
    out_links.Next();
  }
  out << std::endl;
}

void Neurone_Sur_Un_Reseau::Create_Link_To(Neurone_Sur_Un_Reseau& to, Lien_Sur_Un_Reseau* link) {
  Connect(*this, to, link);
}

// Appending at the tail keeps connection order, which is the order in which a node later walks its
// in links.
void Connect(Neurone_Sur_Un_Reseau& from, Neurone_Sur_Un_Reseau& to, Lien_Sur_Un_Reseau* link) {
  from.out_links.Add_To_Tail(link);
  to.in_links.Add_To_Tail(link);
  link->Set_In_Node(&from, from.id);
  link->Set_Out_Node(&to, to.id);
}

// Both pointers must be non-null, as they are dereferenced to reach the overload that does the
// wiring.
void Connect(Neurone_Sur_Un_Reseau* from, Neurone_Sur_Un_Reseau* to, Lien_Sur_Un_Reseau* link) {
  Connect(*from, *to, link);
}

void Connect(Neurone_Sur_Un_Reseau& from, Neurone_Sur_Un_Reseau& to, Lien_Sur_Un_Reseau& link) {
  Connect(from, to, &link);
}

int Disconnect(Neurone_Sur_Un_Reseau* from, Neurone_Sur_Un_Reseau* to) {
  LList& out = from->Out_Links();
  out.Reset_To_Head();
  for (int i = 0; i < out.Count(); ++i) {
    Lien_Sur_Un_Reseau* link = out.Curr();
    if (link->Out_Node() == to) {
      // The in list is searched by link, while Del_Node acts on the out list's cursor, which the
      // walk has left on this same link.
      to->In_Links().Remove(link);
      out.Del_Node();
      // Returning at once matters, since the deletion has changed the list being walked. A second
      // parallel link stays connected until another call.
      return 1;
    }
    out.Next();
  }
  return 0;
}
