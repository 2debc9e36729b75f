// Renumber_Network_Ids: gives the ids of a saved backpropagation network file the numbers they would have
// in a fresh process, so that the file depends only on the request that trained the network.
//
// The ids written in a network file come from the process-wide id counters, so the same training done
// twice in one server (or beside other requests) would otherwise give files that differ in their ids alone.
// Readers replace every id on loading and never use the node ids of a link record, so numbering them anew
// changes nothing a reader sees: the network gets id 0, its nodes 1 to N in node-array order, its links 0 to
// M-1 in link-array order, and each link record names its two nodes by their new ids. Every other byte
// (the layer sizes, counts, value and error sets, the weights as written) is kept as it was.
//
// A pure function on text; no thread rules.
#pragma once

#include <string>

// Returns true with the renumbered text in *out; false (and *out untouched) when `text` is not laid out
// as a backpropagation network file.
bool Renumber_Network_Ids(const std::string& text, std::string* out);
