#include "core/base_network.h"

#include <cstdint>
#include <string>

#include "core/lien_sur_un_reseau.h"
#include "core/network_file.h"

namespace {

// The smallest node record is three one-character tokens (id, value count 0, error count 0) and the smallest
// link record two (id, value count 0), each token followed by a separator but the last of the file.
constexpr std::int64_t kMinNodeRecordBytes = 6;
constexpr std::int64_t kMinLinkRecordBytes = 4;

// The reason a record failed: what the reader reported, or a plain sentence.
std::string Detail(const network_file::Read_Report& report) {
  return report.Text().empty() ? std::string("the record is malformed") : report.Text();
}

}  // namespace

Base_Network::Base_Network()
    : Neurone_Sur_Un_Reseau(0, 0), node_count(0), link_count(0), nodes(nullptr), links(nullptr) {}

Base_Network::~Base_Network() { Release_Structure(); }

void Base_Network::Release_Structure() {
  if (nodes != nullptr) {
    for (int i = 0; i < node_count; ++i) delete nodes[i];
  }
  if (links != nullptr) {
    for (int i = 0; i < link_count; ++i) delete links[i];
  }
  delete[] nodes;
  delete[] links;
  nodes = nullptr;
  links = nullptr;
  node_count = 0;
  link_count = 0;
}

void Base_Network::Epoch(int n) {
  for (int i = 0; i < node_count; ++i) nodes[i]->Epoch(n);
  for (int i = 0; i < link_count; ++i) links[i]->Epoch(n);
}

const char* Base_Network::Recup_Nom() { return "UN_RESEAU"; }

void Base_Network::Print(std::ostream& out) {
  for (int i = 0; i < node_count; ++i) nodes[i]->Print(out);
}

void Base_Network::Creation_du_Reseau() {}

void Base_Network::Chargement_Des_Donnees() {}

void Base_Network::Save_Nodes_Links(std::ostream& out) {
  network_file::Write_Int(out, node_count);
  out.put('\n');
  network_file::Write_Int(out, link_count);
  out.put('\n');
  for (int i = 0; i < node_count; ++i) nodes[i]->Enregistrement(out);
  for (int i = 0; i < link_count; ++i) links[i]->Enregistrement(out);
}

void Base_Network::Fail_Load(const std::string& reason) {
  if (load_error.empty()) load_error = reason.empty() ? "the network file is malformed" : reason;
  Release_Structure();
}

void Base_Network::Fail_Load(std::istream& in, const std::string& reason) {
  Fail_Load(reason);
  in.setstate(std::ios_base::failbit);
}

void Base_Network::Load_Nodes_Links(std::istream& in) {
  Release_Structure();
  if (!in.good() || network_file::Is_Memory_Stream(in)) {
    Load_Measured(in);
    return;
  }
  // The records are read from a copy of the rest of the stream in memory, which the reader converts in place.
  std::streambuf* buffer = in.rdbuf();
  const std::streampos here =
      buffer != nullptr ? buffer->pubseekoff(0, std::ios_base::cur, std::ios_base::in) : std::streampos(-1);
  const bool seekable = here != std::streampos(-1) && network_file::Bytes_Left(in) >= 0;
  network_file::Memory_Stream copy(network_file::Read_Rest(in));
  if (!seekable) {
    // A stream that cannot seek has given all it had.
    in.setstate(std::ios_base::eofbit);
  }
  Load_Measured(copy);
  if (seekable) {
    // The stream is left where the reads from the copy stopped, as if they had been made on it.
    buffer->pubseekpos(here + static_cast<std::streamoff>(copy.Taken()), std::ios_base::in);
    if (copy.eof()) in.setstate(std::ios_base::eofbit);
  }
  if (copy.fail()) in.setstate(std::ios_base::failbit);
}

void Base_Network::Load_Measured(std::istream& in) {
  network_file::Read_Report report(in);
  int new_node_count = 0;
  int new_link_count = 0;
  if (!network_file::Read_Int(in, new_node_count, "the node count") ||
      !network_file::Read_Int(in, new_link_count, "the link count")) {
    Fail_Load(in, report.Text());
    return;
  }
  if (new_node_count < 0 || new_link_count < 0) {
    Fail_Load(in, "negative counts: " + std::to_string(new_node_count) + " nodes, " +
                      std::to_string(new_link_count) + " links");
    return;
  }
  // Bound the counts by what the rest of the file can hold before anything is built from them.
  std::int64_t left = network_file::Bytes_Left(in);
  std::int64_t needed = kMinNodeRecordBytes * new_node_count + kMinLinkRecordBytes * new_link_count - 1;
  if (left < 0) {
    Fail_Load(in, "the network file cannot be measured");
    return;
  }
  if (needed > left) {
    Fail_Load(in, "the file is too short for " + std::to_string(new_node_count) + " nodes and " +
                      std::to_string(new_link_count) + " links (" + std::to_string(left) +
                      " bytes left)");
    return;
  }
  node_count = new_node_count;
  link_count = new_link_count;
  Creation_du_Reseau();
  if (!Load_Ok()) {
    in.setstate(std::ios_base::failbit);
    return;
  }
  if ((node_count > 0 && nodes == nullptr) || (link_count > 0 && links == nullptr)) {
    Fail_Load(in, std::string("a network of class ") + Recup_Nom() + " cannot be built with " +
                      std::to_string(node_count) + " nodes and " + std::to_string(link_count) + " links");
    return;
  }
  for (int i = 0; i < node_count; ++i) {
    Neurone_Sur_Un_Reseau* node = nodes[i];
    int values_needed = node->Value_Set_Size();
    int errors_needed = node->Error_Set_Size();
    node->Lecture(in);
    if (in.fail()) {
      Fail_Load(in, "node record " + std::to_string(i) + ": " + Detail(report));
      return;
    }
    if (node->Value_Set_Size() < values_needed || node->Error_Set_Size() < errors_needed) {
      Fail_Load(in, "node record " + std::to_string(i) + ": a " + node->Recup_Nom() + " needs at least " +
                        std::to_string(values_needed) + " values and " + std::to_string(errors_needed) +
                        " error terms, the record holds " + std::to_string(node->Value_Set_Size()) +
                        " and " + std::to_string(node->Error_Set_Size()));
      return;
    }
  }
  for (int i = 0; i < link_count; ++i) {
    Lien_Sur_Un_Reseau* link = links[i];
    int values_needed = link->Get_Set_Size();
    link->Lecture(in);
    if (in.fail()) {
      Fail_Load(in, "link record " + std::to_string(i) + ": " + Detail(report));
      return;
    }
    if (link->Get_Set_Size() < values_needed) {
      Fail_Load(in, "link record " + std::to_string(i) + ": a " + link->Recup_Nom() + " needs at least " +
                        std::to_string(values_needed) + " values, the record holds " +
                        std::to_string(link->Get_Set_Size()));
      return;
    }
  }
}
