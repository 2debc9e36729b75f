/*
 * Works out which networks of a signature must go, and logs those that went. Plan_Aging only fills
 * a list of indexes; carrying out the removals is left to its caller.
 */
#include "server/store/retention.h"

#include <algorithm>

#include "server/base/request_log.h"

namespace {

std::string Quoted(const std::string& signature) { return Printable(signature.c_str()); }

}  // namespace

Status Plan_Aging(const std::string& signature, const std::vector<RetainedNetwork>& networks, const AgingCase& change,
                  std::vector<size_t>* going) {
  going->clear();
  // The list is newest first, so walking it backwards collects the candidates oldest first, and
  // the later resize keeps the oldest.
  for (size_t i = networks.size(); i-- > 0;) {
    if (!networks[i].named_or_pinned) going->push_back(i);
  }
  const int64 after = int64(networks.size()) + (change.adding ? 1 : 0);
  // With 5 networks, 5 kept and one being added, after is 6 and one must go; with 3 networks it is
  // 4, and the result is held at 0.
  const int64 over_count = std::max<int64>(0, after - change.networks_kept);
  // At the bound a learn ages out one network of its own signature: another signature's are not its to age.
  const bool at_bound = change.adding && change.bound > 0 && change.store_networks + 1 > change.bound;
  // The larger of the two and not their sum, because a network that goes for the count frees a
  // place under the bound as well.
  const int64 needed = std::max<int64>(over_count, at_bound ? 1 : 0);
  const bool enough = int64(going->size()) >= needed;
  if (enough) going->resize(size_t(needed));
  if (enough) return Status::OK();
  // Past this test the count is satisfied, so the refusal comes from the bound: one network was
  // needed and no candidate was found.
  if (over_count > int64(going->size())) {
    return Status::Refused("all " + std::to_string(change.networks_kept) + " networks kept for " + Quoted(signature) +
                           " are named or pinned; remove a name or a pin, or keep more");
  }
  return Status::Refused("the store holds its most networks (" + std::to_string(change.bound) +
                         ", --max-networks) and " + Quoted(signature) +
                         (networks.empty() ? " has no network" : " has only named or pinned networks") +
                         " to age out in place of a new one; remove networks, a name or a pin, or raise "
                         "--max-networks");
}

void Log_Aged_Out(const std::string& file, const std::string& network_id, const std::string& signature) {
  Log_Line("aged out network " + Printable(file.c_str()) + " (id " + network_id + ") of " +
               Printable(signature.c_str()),
           LogPriority::kInfo);
}
