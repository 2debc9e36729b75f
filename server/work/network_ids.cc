/*
 * Rewrites the text in one pass over its lines: the header is checked and copied, then each node
 * gets its new id and is entered in a map from old to new, through which the links are then
 * translated. The nodes must therefore come before the links. The result is built apart and handed
 * over only when every line has passed.
 */
#include "server/work/network_ids.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace {

// One whole token of `line` (leading spaces allowed) as a 32-bit integer.
bool Parse_Int(const std::string& token, long* value) {
  if (token.empty()) return false;
  // strtol reports overflow only through errno, which it never clears itself. Where long has 64
  // bits, the range test below is what limits the value to 32.
  errno = 0;
  char* end = nullptr;
  *value = std::strtol(token.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || end == token.c_str() || *value < INT32_MIN || *value > INT32_MAX) return false;
  return true;
}

bool Line_Int(const std::string& line, long* value) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) return false;
  return Parse_Int(line.substr(start), value);
}

std::string Width4(long value) {
  char buffer[24];
  // Pads on the left to four characters, so 7 becomes "   7"; a longer number is widened, not cut.
  std::snprintf(buffer, sizeof buffer, "%4ld", value);
  return buffer;
}

}  // namespace

bool Renumber_Network_Ids(const std::string& text, std::string* out) {
  // The final newline guarantees that each find below succeeds.
  if (text.empty() || text.back() != '\n') return false;
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  size_t at = 0;
  long value = 0;
  // Steps past each line it reads, so after the header `at` is the index of the first node line.
  auto next_int = [&](long* v) { return at < lines.size() && Line_Int(lines[at++], v); };
  long network_id = 0, layer_count = 0, node_count = 0, link_count = 0;
  if (!next_int(&network_id) || !next_int(&layer_count) || layer_count < 2) return false;
  for (long i = 0; i < layer_count; ++i) {
    if (!next_int(&value)) return false;
  }
  if (!next_int(&node_count) || !next_int(&link_count) || node_count < 0 || link_count < 0) return false;
  // The line count must match exactly: 2 layers, 3 nodes and 2 links make 6 + 9 + 2 = 17 lines.
  // The indexing below relies on it.
  if (lines.size() != at + size_t(3 * node_count + link_count)) return false;

  std::string result = "0\n";
  for (size_t i = 1; i < at; ++i) result += lines[i] + "\n";
  std::unordered_map<long, long> new_node_id;
  for (long k = 0; k < node_count; ++k) {
    long old_id = 0;
    // A repeated id is refused, since a link naming it could mean either node.
    if (!Line_Int(lines[at], &old_id) || !new_node_id.emplace(old_id, k + 1).second) return false;
    result += Width4(k + 1) + "\n" + lines[at + 1] + "\n" + lines[at + 2] + "\n";
    at += 3;
  }
  for (long m = 0; m < link_count; ++m, ++at) {
    std::istringstream tokens(lines[at]);
    std::string id, weight, from, to, extra;
    long old_id = 0, from_id = 0, to_id = 0;
    // Exactly four words are accepted. The weight stays text, so its digits are not reformatted.
    if (!(tokens >> id >> weight >> from >> to) || (tokens >> extra) || !Parse_Int(id, &old_id) ||
        !Parse_Int(from, &from_id) || !Parse_Int(to, &to_id)) {
      return false;
    }
    const auto from_new = new_node_id.find(from_id);
    const auto to_new = new_node_id.find(to_id);
    if (from_new == new_node_id.end() || to_new == new_node_id.end()) return false;
    result += Width4(m) + " " + weight + " " + Width4(from_new->second) + " " + Width4(to_new->second) + "\n";
  }
  *out = std::move(result);
  return true;
}
