// Checks of the client's pictures for the tests, by programs other than the code that writes them: an SVG
// file is parsed by Python's XML parser (/usr/bin/python3, xml.dom.minidom), which reports its elements and
// texts, and rendered by rsvg-convert when that is installed; a DOT text is read here as a graph: its braces,
// its node statements and one edge statement per line.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace picture_check {

struct SvgSummary {
  bool parsed = false;
  std::string error;                     // the parser's complaint when not parsed
  std::string root;                      // the root element's name
  std::string xmlns;                     // its namespace
  std::map<std::string, int> elements;   // elements by name
  std::vector<std::string> texts;        // the text of each <text>, in document order
  int links = 0;                         // <line>s with a stroke-opacity: the network's drawn links
  std::vector<int> polyline_points;      // the points of each <polyline>
};
SvgSummary Parse_Svg(const std::string& path);

// True when rsvg-convert is not installed, or it renders `path` to `png` and exits 0.
bool Renders(const std::string& path, const std::string& png, std::string* error);

struct DotEdge {
  int from_layer, from_node, to_layer, to_node;
  std::string attributes;
};
struct DotSummary {
  bool well_formed = false;
  std::string error;
  std::set<std::pair<int, int>> nodes;  // (layer, node) named in node statements
  std::vector<DotEdge> edges;
};
DotSummary Parse_Dot(const std::string& text);

// Whether any text of `summary` contains `piece`.
bool Has_Text(const SvgSummary& summary, const std::string& piece);

}  // namespace picture_check
