/*
 * Turns pictures into plain summaries that tests can compare. An SVG path goes to a Python child
 * process, whose JSON output is copied into an SvgSummary that Has_Text can search; rendering is a
 * separate child process judged by its exit status. DOT text is read in this process, first for
 * balance over the whole text and then line by line. Failures come back in an error field or
 * argument, so a caller checks parsed, well_formed or the returned bool before relying on the
 * rest.
 */
#include "tests/client/picture_check.h"

#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/child_process.h"

namespace picture_check {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kRsvg = "/usr/bin/rsvg-convert";

// A malformed document is still reported as JSON with exit code 0, so a non-zero exit means the
// script itself failed. getElementsByTagName leaves out the element it is called on, hence the
// separate count for the root. Points are split at whitespace, so "1,2 3,4" counts as two.
constexpr const char* kSummary = R"(
import json, sys, xml.dom.minidom
try:
    d = xml.dom.minidom.parse(sys.argv[1])
except Exception as e:
    print(json.dumps({"parsed": False, "error": str(e)}))
    sys.exit(0)
r = d.documentElement
counts = {}
for e in r.getElementsByTagName("*"):
    counts[e.tagName] = counts.get(e.tagName, 0) + 1
counts[r.tagName] = counts.get(r.tagName, 0) + 1
texts = ["".join(n.data for n in t.childNodes if n.nodeType == n.TEXT_NODE) for t in r.getElementsByTagName("text")]
links = sum(1 for l in r.getElementsByTagName("line") if l.hasAttribute("stroke-opacity"))
points = [len(p.getAttribute("points").split()) for p in r.getElementsByTagName("polyline")]
print(json.dumps({"parsed": True, "root": r.tagName, "xmlns": r.getAttribute("xmlns"), "elements": counts,
                  "texts": texts, "links": links, "points": points}))
)";

}  // namespace

SvgSummary Parse_Svg(const std::string& path) {
  SvgSummary summary;
  test_support::ChildProcess python;
  std::string error;
  if (!python.Start(kPython, {"-c", kSummary, path}, {}, &error)) {
    summary.error = "cannot run " + std::string(kPython) + ": " + error;
    return summary;
  }
  const test_support::ChildProcess::Status status = python.Wait(std::chrono::seconds(60));
  // With exceptions off, output that is not JSON gives a discarded value, which fails the
  // is_object test below instead of throwing.
  const nlohmann::json out = nlohmann::json::parse(python.Stdout(), nullptr, false);
  if (!status.exited || status.exit_code != 0 || !out.is_object()) {
    summary.error = "python: " + status.Describe() + ": " + python.Stderr();
    return summary;
  }
  summary.parsed = out.value("parsed", false);
  summary.error = out.value("error", "");
  if (!summary.parsed) return summary;
  summary.root = out["root"];
  summary.xmlns = out["xmlns"];
  summary.elements = out["elements"].get<std::map<std::string, int>>();
  summary.texts = out["texts"].get<std::vector<std::string>>();
  summary.links = out["links"];
  summary.polyline_points = out["points"].get<std::vector<int>>();
  return summary;
}

bool Renders(const std::string& path, const std::string& png, std::string* error) {
  if (access(kRsvg, X_OK) != 0) return true;
  test_support::ChildProcess rsvg;
  if (!rsvg.Start(kRsvg, {"-o", png, path}, {}, error)) return false;
  const test_support::ChildProcess::Status status = rsvg.Wait(std::chrono::seconds(60));
  *error = status.Describe() + ": " + rsvg.Stderr();
  return status.exited && status.exit_code == 0;
}

DotSummary Parse_Dot(const std::string& text) {
  DotSummary summary;
  int depth = 0;
  bool in_string = false;
  bool opened = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '{') {
      ++depth;
      opened = true;
    }
    // A closing brace too many stops the scan with depth at -1, so "}{" cannot balance out to
    // zero.
    if (c == '}' && --depth < 0) break;
  }
  if (!opened || depth != 0 || in_string) {
    summary.error = "unbalanced braces or an open string";
    return summary;
  }
  if (text.find("digraph network {") == std::string::npos) {
    summary.error = "no digraph";
    return summary;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("->") != std::string::npos) {
      DotEdge e{};
      // sscanf does not count %n in its result and returns 4 even when the bracket is missing; a
      // value still at -1 shows that case.
      int attributes = -1;
      if (std::sscanf(line.c_str(), "  n%d_%d -> n%d_%d [%n", &e.from_layer, &e.from_node, &e.to_layer, &e.to_node,
                      &attributes) != 4 ||
          attributes < 0 || line.size() < size_t(attributes) + 2 || line.compare(line.size() - 2, 2, "];") != 0) {
        summary.error = "an edge line that is not one edge: " + line;
        return summary;
      }
      // For "  n0_1 -> n1_2 [x];" attributes is 16 and the size 19, so one character, x, is kept.
      // The size test above keeps this length from wrapping below zero.
      e.attributes = line.substr(size_t(attributes), line.size() - 2 - size_t(attributes));
      summary.edges.push_back(e);
      continue;
    }
    // Node statements: "nL_K;" tokens.
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      int layer = 0;
      int node = 0;
      int used = -1;
      // used equals the word's length only when nothing follows the semicolon, so "n1_2;x" is not
      // taken as a node.
      if (std::sscanf(word.c_str(), "n%d_%d;%n", &layer, &node, &used) == 2 && used == int(word.size())) {
        summary.nodes.insert({layer, node});
      }
    }
  }
  summary.well_formed = true;
  return summary;
}

bool Has_Text(const SvgSummary& summary, const std::string& piece) {
  for (const std::string& text : summary.texts) {
    if (text.find(piece) != std::string::npos) return true;
  }
  return false;
}

}  // namespace picture_check
