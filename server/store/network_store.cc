/*
 * Holds what network stores share: ids for networks that have none, look-ups by id built on a
 * store's own List and Remove, the matching of names and pins to networks, and the checks of names
 * and counts. Look-ups compare Network_Id_Of, so stored and derived ids work alike. The virtual
 * methods at the end are defaults for a store that finds networks by generation alone: they refuse
 * with Not_Stored, except Record, which gives an empty record.
 */
#include "server/store/network_store.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "server/base/request_log.h"

namespace {

// FNV-1a, 64 bits, from `basis`.
uint64 Fnv1a(const std::string& bytes, uint64 basis) {
  uint64 hash = basis;
  for (const char byte : bytes) {
    // The cast keeps a byte of 0x80 or more from being sign-extended where char is signed, which
    // would change the upper bits and so the derived ids.
    hash ^= uint8(byte);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace

std::string Network_Id_Of(const StoredNetworkInfo& info) {
  if (info.lineage.network_id) return *info.lineage.network_id;
  // The zero byte separates the parts: without it file "net1" created at 23 and "net12" created at
  // 3 would both give "net123". A derived id lasts only as long as the file name and creation time
  // stay the same.
  const std::string key = info.file + '\0' + std::to_string(info.created);
  const uint64 high = Fnv1a(key, 0xcbf29ce484222325ull);
  const uint64 low = Fnv1a(key, 0x84222325cbf29ce4ull);
  // Version 8 (an id of its own making) with the variant of RFC 9562, so it never equals a random one.
  char text[37];
  // The first hash fills 32, 16 and 12 bits; the second gives 14 bits under the variant bits, so
  // that group begins with 8, 9, a or b, and then the last 48. That makes 36 characters and the
  // terminator.
  std::snprintf(text, sizeof text, "%08llx-%04llx-8%03llx-%04llx-%012llx", (unsigned long long)(high >> 32),
                (unsigned long long)((high >> 16) & 0xffff), (unsigned long long)(high & 0xfff),
                (unsigned long long)(((low >> 48) & 0x3fff) | 0x8000), (unsigned long long)(low & 0xffffffffffffull));
  return text;
}

// Reads the whole list of the signature and takes the first match; *found is unchanged unless the
// status is OK.
Status NetworkStore::Find_Network_Id(const std::string& signature, const std::string& network_id,
                                     StoredNetworkInfo* found) {
  std::vector<StoredNetworkInfo> networks;
  const Status listed = List(signature, &networks);
  if (!listed.Ok()) return listed;
  for (StoredNetworkInfo& info : networks) {
    if (Network_Id_Of(info) == network_id) {
      *found = std::move(info);
      return Status::OK();
    }
  }
  return Status::Not_Found("no network with id " + network_id);
}

Status NetworkStore::Find_Generation(const std::string& signature, const std::string& network_id, int32* generation) {
  StoredNetworkInfo found;
  const Status status = Find_Network_Id(signature, network_id, &found);
  if (status.Ok()) *generation = found.generation;
  return status;
}

// Only a Not_Found from Remove leads to another look-up, at most kIdRemovalAttempts in all; any
// other result is final. An id that the look-up itself misses ends the call at once, and
// *generation is set only on success.
Status NetworkStore::Remove_Network_Id(const std::string& signature, const std::string& network_id,
                                       int32* generation) {
  for (int attempt = 0; attempt < kIdRemovalAttempts; ++attempt) {
    StoredNetworkInfo found;
    const Status looked_up = Find_Network_Id(signature, network_id, &found);
    if (!looked_up.Ok()) return looked_up;
    const Status removed = Remove(signature, found.generation, found.file);
    if (!removed.Is_Not_Found()) {
      if (removed.Ok()) *generation = found.generation;
      return removed;
    }
    // It moved between the look-up and the removal: look again.
  }
  return Status::Busy("the network with id " + network_id + " kept moving; try again");
}

// Keeps ids unique within a signature. An incoming id that is free is kept; one already in use is
// replaced by a new one, so importing the same export twice gives two ids. If the look-up fails
// for another reason, that status is returned and the lineage stays as it was.
Status NetworkStore::Give_Import_Id(const std::string& signature, NetworkLineage* lineage) {
  if (lineage->network_id) {
    int32 generation = 0;
    const Status found = Find_Generation(signature, *lineage->network_id, &generation);
    if (found.Ok()) lineage->network_id.reset();
    if (!found.Ok() && !found.Is_Not_Found()) return found;
  }
  if (!lineage->network_id) lineage->network_id = New_Network_Id();
  return Status::OK();
}

std::string NetworkReference::Describe() const {
  switch (kind) {
    case Kind::kGeneration:
      return "generation " + std::to_string(generation);
    case Kind::kId:
      return "id " + text;
    case Kind::kName:
      return "name \"" + text + "\"";
  }
  // Reached only by a kind outside the enumerators; without it the function would end with no
  // value.
  return "";
}

// A name is first turned into an id through the record, then matched like one. Null means either
// an unknown name or a network not in the list. The result points into `networks`, so it is valid
// only while that vector is unchanged.
const StoredNetworkInfo* Match_Reference(const std::vector<StoredNetworkInfo>& networks, const SignatureRecord& record,
                                         const NetworkReference& target) {
  std::string id = target.text;
  if (target.kind == NetworkReference::Kind::kName) {
    const auto named = record.names.find(target.text);
    if (named == record.names.end()) return nullptr;
    id = named->second;
  }
  for (const StoredNetworkInfo& info : networks) {
    if (target.kind == NetworkReference::Kind::kGeneration ? info.generation == target.generation
                                                           : Network_Id_Of(info) == id) {
      return &info;
    }
  }
  return nullptr;
}

// Marks the listed networks with their names and pins, and drops from the record those whose
// network is not listed. With names "best" for X and "old" for Y and only X listed, X gains "best"
// and "old" is erased. Names are appended, so a second call on the same list would repeat them.
void Apply_Signature_Record(std::vector<StoredNetworkInfo>* networks, SignatureRecord* record) {
  std::map<std::string, StoredNetworkInfo*> by_id;
  // The map points into the vector, which must not grow or shrink until both loops are done.
  for (StoredNetworkInfo& info : *networks) by_id.emplace(Network_Id_Of(info), &info);
  for (auto it = record->names.begin(); it != record->names.end();) {
    const auto found = by_id.find(it->second);
    if (found == by_id.end()) {
      // erase returns the next entry, so this branch must not advance the iterator again.
      it = record->names.erase(it);
      continue;
    }
    found->second->names.push_back(it->first);  // the map gives them sorted
    ++it;
  }
  for (auto it = record->pinned.begin(); it != record->pinned.end();) {
    const auto found = by_id.find(*it);
    if (found == by_id.end()) {
      it = record->pinned.erase(it);
      continue;
    }
    found->second->pinned = true;
    ++it;
  }
}


Status Reference_Not_Found(const NetworkReference& target) {
  return Status::Not_Found("no network with " + target.Describe());
}

// Joins two hashes of the same text, from the two bases Network_Id_Of uses, into 32 hexadecimal
// digits; equal texts always give equal digests.
std::string Signature_Digest(const std::string& text) {
  char digest[33];
  std::snprintf(digest, sizeof digest, "%016llx%016llx", (unsigned long long)Fnv1a(text, 0xcbf29ce484222325ull),
                (unsigned long long)Fnv1a(text, 0x84222325cbf29ce4ull));
  return digest;
}

Status Check_Network_Name(const std::string& name) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // The ranges are written out, so the answer does not depend on the locale and bytes beyond ASCII
  // are refused.
  const auto allowed = [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'; };
  const std::string quoted = "\"" + Printable(name.c_str(), 80) + "\"";
  // Must come before the test of name.front(), which is undefined on an empty string.
  if (name.empty()) return Status::Invalid_Argument("a network's name cannot be empty");
  if (name.size() > NetworkStore::kMostNameLength) {
    return Status::Invalid_Argument("the name " + quoted + " is longer than " +
                                    std::to_string(NetworkStore::kMostNameLength) + " characters");
  }
  if (!letter(name.front())) return Status::Invalid_Argument("the name " + quoted + " does not begin with a letter");
  if (!std::all_of(name.begin(), name.end(), allowed)) {
    return Status::Invalid_Argument("the name " + quoted + " holds a character other than A-Z, a-z, 0-9, '.', '_' "
                                    "and '-'");
  }
  return Status::OK();
}

Status NetworkStore::Check_Networks_Kept(int32 kept) const {
  // A bound of 0 or less counts as none, leaving kMostKept. With a bound of 5, below kMostKept, a
  // count of 8 is refused and the message names --max-networks.
  const int64 most = most_networks_ > 0 ? std::min<int64>(kMostKept, most_networks_) : kMostKept;
  if (kept >= 1 && kept <= most) return Status::OK();
  return Status::Invalid_Argument("a signature keeps 1 to " + std::to_string(most) + " networks" +
                                  (most < kMostKept ? " (the store's --max-networks)" : "") + ", not " +
                                  std::to_string(kept));
}

// Succeeds with an empty record, so a caller can read names and pins from a store that keeps none
// without a special case.
Status NetworkStore::Record(const std::string& signature, SignatureRecord* record) {
  (void)signature;
  *record = SignatureRecord();
  return Status::OK();
}

Status NetworkStore::Set_Name(const std::string&, const std::string&, const NetworkReference&, std::string*) {
  return Status::Not_Stored("this store keeps no names");
}

Status NetworkStore::Remove_Name(const std::string&, const std::string&) {
  return Status::Not_Stored("this store keeps no names");
}

Status NetworkStore::Set_Pinned(const std::string&, const NetworkReference&, bool) {
  return Status::Not_Stored("this store keeps no pins");
}

Status NetworkStore::Set_Networks_Kept(const std::string&, int32, std::vector<std::string>*) {
  return Status::Not_Stored("this store keeps no count per signature");
}

Status NetworkStore::Resolve(const std::string&, const NetworkReference&, StoredNetworkInfo*) {
  return Status::Not_Stored("this store finds networks by generation alone");
}

Status NetworkStore::Find(const std::string&, const NetworkReference&, StoredNetwork*) {
  return Status::Not_Stored("this store finds networks by generation alone");
}

Status NetworkStore::Export(const std::string&, const NetworkReference&, std::string*, NetworkLineage*) {
  return Status::Not_Stored("this store finds networks by generation alone");
}

Status NetworkStore::Signatures(const std::string&, std::vector<SignatureSummary>*) {
  return Status::Not_Stored("this store cannot list its signatures");
}
