// Network_Text_Writer: writes the text of a backpropagation network file record by record into a string,
// with the bytes the object network's Enregistrement writes (core/network_file.h: integers in decimal, the
// node ids right-aligned in 4 characters, every double as %.18g with a full stop), so that a network kept in
// flat arrays is saved without building its objects.
//
// The caller gives the records in file order: Header, then every node, then every link. The writer checks
// nothing about that order or the counts; it only formats.
//
// Thread rules: one thread uses a writer.
#pragma once

#include <string>
#include <vector>

class Network_Text_Writer {
 public:
  // Writes into *text, after what it holds.
  explicit Network_Text_Writer(std::string* text) : text_(text) {}

  // The network id, the layer count and sizes, the node and link counts, one a line.
  void Header(int network_id, const std::vector<int>& layer_sizes, long long nodes, long long links);
  // A node record: its id (width 4), then its value set and its error set, each as the count and the values.
  void Node(long long id, const double* values, int value_count, const double* errors, int error_count);
  // A link record: id, weight, in node id, out node id, the ids width 4, single spaces.
  void Link(long long id, double weight, long long in_id, long long out_id);

 private:
  void Put_Int(long long value, int width);
  void Put_Double(double value);
  void Put_Set(const double* values, int count);

  std::string* text_;
};
