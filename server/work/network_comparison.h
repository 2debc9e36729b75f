// Compare_Network_Texts: whether two network files hold the same network, and where they first differ.
//
// A network file (backprop/network_text.h) is a header (network id, layer count, the layer sizes, the node
// and link counts), then per node its id line, its value set and its error set (each a line: the count, then
// the values), then per link a line: id, weight, in node id, out node id. The comparison reads both texts
// record by record; the first link whose weight differs is the answer, else (the weights all equal) the first
// line that differs, which holds a node's value (a bias, say) or a count.
//
// Pure; any thread.
#pragma once

#include <string>

#include "platform/support_defs.h"

struct NetworkDifference {
  bool identical = false;  // byte for byte
  // The first link whose weight differs (from 0, in file order), its nodes, and the two weights; -1 when the
  // texts differ elsewhere, or are not both network files laid out alike.
  int64 link = -1;
  int64 from_node = 0;
  int64 to_node = 0;
  double first_weight = 0;
  double second_weight = 0;
  // Where they first differ, as a person reads it: "link 7 (node 3 to node 5)", "line 12 (node 4's values)".
  std::string position;
};

NetworkDifference Compare_Network_Texts(const std::string& first, const std::string& second);
