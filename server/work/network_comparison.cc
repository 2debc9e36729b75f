/*
 * Compares two network files in two stages. Equal texts end the comparison at once; otherwise both
 * are split into lines, and if their headers lead to equally many links, the links are walked in
 * step for the first differing weight. When that finds none, the first differing line is located
 * and described.
 */
#include "server/work/network_comparison.h"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

// The lines of a text, without their newlines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line, so texts that differ only there have equal lines and are
  // reported as differing at the end of the file.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The integer of a header line; -1 when the line is none.
int64 Count_At(const std::vector<std::string>& lines, size_t at) {
  if (at >= lines.size()) return -1;
  const std::vector<std::string> words = Words(lines[at]);
  if (words.size() != 1) return -1;
  char* end = nullptr;
  const long long value = std::strtoll(words[0].c_str(), &end, 10);
  // The whole word must be a number: "12x" gives -1, as a negative count does.
  return *end == '\0' && value >= 0 ? value : -1;
}

// Where the links begin in a network file's lines, and their count; false when the header is none.
bool Link_Lines(const std::vector<std::string>& lines, size_t* first_link, int64* links) {
  const int64 layers = Count_At(lines, 1);
  if (layers < 0) return false;
  // With 3 layers, the sizes are at indices 2 to 4, the node count at 5 and the link count at 6; 5
  // nodes of 3 lines from index 7 put the first link at 22.
  const size_t nodes_at = size_t(2 + layers);
  const int64 nodes = Count_At(lines, nodes_at);
  *links = Count_At(lines, nodes_at + 1);
  if (nodes < 0 || *links < 0) return false;
  *first_link = nodes_at + 2 + size_t(nodes) * 3;
  // The caller indexes the link lines without further checks, relying on this bound.
  return *first_link + size_t(*links) <= lines.size();
}

// What line `at` of a network file holds, for a person.
std::string Line_Position(const std::vector<std::string>& lines, size_t at) {
  const std::string line = "line " + std::to_string(at + 1);
  if (at >= lines.size()) return line + " (the end of the file)";
  const int64 layers = Count_At(lines, 1);
  if (layers < 0 || at < size_t(2 + layers) + 2) return line + " (the header)";
  const size_t node_line = at - (size_t(2 + layers) + 2);
  const size_t record = node_line / 3;
  const size_t id_at = at - node_line % 3;
  const std::vector<std::string> id = Words(lines[id_at]);
  const std::string node = "node " + (id.empty() ? std::to_string(record + 1) : id[0]);
  const char* part[] = {"'s id", "'s values", "'s errors"};
  return line + " (" + node + part[node_line % 3] + ")";
}

}  // namespace

NetworkDifference Compare_Network_Texts(const std::string& first, const std::string& second) {
  NetworkDifference difference;
  if (first == second) {
    difference.identical = true;
    return difference;
  }
  const std::vector<std::string> a = Lines(first);
  const std::vector<std::string> b = Lines(second);
  size_t a_links_at = 0;
  size_t b_links_at = 0;
  int64 a_links = 0;
  int64 b_links = 0;
  if (Link_Lines(a, &a_links_at, &a_links) && Link_Lines(b, &b_links_at, &b_links) && a_links == b_links) {
    for (int64 l = 0; l < a_links; ++l) {
      const std::vector<std::string> x = Words(a[a_links_at + size_t(l)]);
      const std::vector<std::string> y = Words(b[b_links_at + size_t(l)]);
      // A malformed link ends the weight search and leaves the answer to the line comparison.
      if (x.size() != 4 || y.size() != 4) break;
      const double weight_x = std::strtod(x[1].c_str(), nullptr);
      const double weight_y = std::strtod(y[1].c_str(), nullptr);
      // Weights are compared as written; the parsed numbers only fill the result. Differing link
      // or node ids do not count here.
      if (x[1] == y[1]) continue;
      difference.link = l;
      difference.from_node = std::strtoll(x[2].c_str(), nullptr, 10);
      difference.to_node = std::strtoll(x[3].c_str(), nullptr, 10);
      difference.first_weight = weight_x;
      difference.second_weight = weight_y;
      difference.position = "link " + std::to_string(l) + " (node " + x[2] + " to node " + x[3] + ")";
      return difference;
    }
  }
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  // If the first text ran out, the line to describe is in the second.
  difference.position = Line_Position(at < a.size() ? a : b, at);
  return difference;
}
