#include "server/store/store_reconciler.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "backprop/cogniflux_network.h"
#include "backprop/flat_network.h"
#include "core/random.h"
#include "platform/errors.h"
#include "platform/fs_attr.h"
#include "platform/volume.h"
#include "server/base/request_log.h"
#include "server/base/status.h"
#include "server/store/network_store.h"
#include "server/store/network_tags.h"
#include "server/store/removal_record.h"
#include "server/store/retention.h"
#include "server/store/settings_directory.h"
#include "server/store/signature_records.h"

namespace {

// A network file is tagged a few milliseconds after its save, so a file that has stayed without tags (or a
// sidecar without its file) for this long belongs to no running request of any server.
constexpr time_t kUnplacedAge = 10 * 60;

bool Is_Stamp_Name(const std::string& name) {
  const char* p = name.c_str();
  if (*p < '0' || *p > '9') return false;
  while (*p >= '0' && *p <= '9') ++p;
  if (*p == '-') {
    ++p;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') ++p;
  }
  return *p == '\0';
}

// A temporary file is a save in progress as long as the process named in it runs: another server, serving
// another session's bus, may share the data directory.
bool Saver_Is_Gone(const std::string& name) {
  const char* digits = name.c_str() + std::strlen(kSavingPrefix);
  char* end = nullptr;
  const long pid = std::strtol(digits, &end, 10);
  if (end == digits || *end != '-' || pid <= 0 || pid == long(getpid())) return true;
  return kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// "12 s", "3 min", "5 h": how long ago a file was last written, for the log.
std::string Age_Text(time_t seconds) {
  if (seconds < 120) return std::to_string(std::max<time_t>(seconds, 0)) + " s";
  if (seconds < 2 * 3600) return std::to_string(seconds / 60) + " min";
  return std::to_string(seconds / 3600) + " h";
}

std::string Quoted(const std::string& signature) { return "\"" + Printable(signature.c_str()) + "\""; }

enum class Sidecar { kNone, kRead, kUnreadable };

// One network file as start-up finds it: its catalogue tags, its sidecar and its removal record.
struct NetworkFile {
  std::string leaf;
  time_t age = 0;  // seconds since the network file was last written
  bool old = false;  // last written more than kUnplacedAge ago
  int64 modified_ns = 0;
  bool looked_at = false;  // its attributes could be read
  bool tagged = false;     // it has a generation and a signature in the catalogue (a mark included)
  int32 generation = 0;
  std::string signature;
  bool has_id = false;
  int64 id = 0;
  std::string unplaced_reason;  // the reason a mark keeps
  Sidecar sidecar = Sidecar::kNone;
  std::string sidecar_problem;
  std::string sidecar_signature;  // the signature of a sidecar that cannot be read, when its line reads whole
  NetworkTags tags;
  bool removal_pending = false;
  RemovalKind removal = RemovalKind::kExpired;

  bool Marked() const { return tagged && generation == kOutOfServiceGeneration; }
  // Tagged as one of a signature's generations (not as a mark).
  bool Placed_By_Tags() const { return tagged && generation <= 0; }
};

struct Survey {
  std::vector<NetworkFile> networks;
  std::vector<std::string> lone_sidecars;    // old sidecars whose network file is gone
  std::vector<std::string> removed_sidecars;  // sidecars whose network file's removal was cut short after it
  std::vector<std::string> lone_records;     // removal records whose network file and sidecar are gone
  std::vector<std::string> temporaries;      // leftovers of saves cut short
  std::string catalogue_fault;               // the first catalogue read that failed, "" when none did
};

bool Stat_Leaf(const std::string& real_dir, const std::string& leaf, struct stat* st) {
  return lstat((real_dir + "/" + leaf).c_str(), st) == 0;
}

bool Is_Old(const struct stat& st) { return st.st_mtime + kUnplacedAge < time(nullptr); }

// A read of the catalogue that failed because of the catalogue itself, not because the attribute is absent.
bool Is_Catalogue_Fault(ssize_t result) {
  return result == ssize_t(B_CATALOGUE_ERROR) || result == ssize_t(B_IO_ERROR);
}

void Read_Catalogue_Tags(NetworkFile* file, Survey* survey, StoreReconciliation* done) {
  const int fd = fs_open(Store_Path(file->leaf).c_str(), O_RDONLY);
  if (fd < 0) {
    done->problems.push_back("the network file " + Printable(file->leaf.c_str()) +
                             " cannot be opened: " + strerror_status(fd));
    return;
  }
  FileCloser closer(fd);
  file->looked_at = true;
  auto fault = [&](ssize_t result, const char* what) {
    if (Is_Catalogue_Fault(result) && survey->catalogue_fault.empty()) {
      survey->catalogue_fault = std::string("the ") + what + " of " + file->leaf + " cannot be read from it: " +
                                strerror_status(status_t(result));
    }
  };
  int32 generation = 0;
  ssize_t read = fs_read_attr(fd, attribute1, B_INT32_TYPE, 0, &generation, sizeof generation);
  fault(read, "generation");
  const bool has_generation = read == ssize_t(sizeof generation);
  std::string signature;
  attr_info info;
  status_t stat_result = fs_stat_attr(fd, attribute2, &info);
  fault(stat_result, "signature");
  bool has_signature = stat_result == B_OK && info.type == B_STRING_TYPE && info.size > 0;
  if (has_signature) {
    signature.resize(size_t(info.size));
    read = fs_read_attr(fd, attribute2, B_STRING_TYPE, 0, signature.data(), signature.size());
    fault(read, "signature");
    has_signature = read == info.size;
  }
  int64 id = -1;
  read = fs_read_attr(fd, attribute3, B_INT64_TYPE, 0, &id, sizeof id);
  fault(read, "id");
  file->has_id = read == ssize_t(sizeof id);
  file->id = id;
  file->tagged = has_generation && has_signature;
  file->generation = generation;
  file->signature.assign(signature.c_str(), strnlen(signature.c_str(), signature.size()));
  if (file->Marked() && fs_stat_attr(fd, kUnplacedAttribute, &info) == B_OK && info.size > 0) {
    std::string reason(size_t(info.size), '\0');
    if (fs_read_attr(fd, kUnplacedAttribute, B_STRING_TYPE, 0, reason.data(), reason.size()) == info.size) {
      file->unplaced_reason.assign(reason.c_str(), strnlen(reason.c_str(), reason.size()));
    }
  }
}

Survey Look(const std::string& real_dir, StoreReconciliation* done) {
  Survey survey;
  std::set<std::string> sidecars;
  std::set<std::string> records;
  std::set<std::string> networks;
  if (DIR* dir = opendir(real_dir.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      std::string network_leaf;
      if (name.rfind(kSavingPrefix, 0) == 0) {
        if (Saver_Is_Gone(name)) survey.temporaries.push_back(name);
      } else if (Is_Stamp_Name(name)) {
        networks.insert(name);
      } else if (Is_Tags_Leaf(name, &network_leaf) && Is_Stamp_Name(network_leaf)) {
        sidecars.insert(network_leaf);
      } else if (Is_Removal_Leaf(name, &network_leaf) && Is_Stamp_Name(network_leaf)) {
        records.insert(network_leaf);
      }
    }
    closedir(dir);
  }
  const time_t now = time(nullptr);
  for (const std::string& leaf : networks) {
    struct stat st;
    if (!Stat_Leaf(real_dir, leaf, &st) || !S_ISREG(st.st_mode)) continue;
    NetworkFile file;
    file.leaf = leaf;
    file.old = Is_Old(st);
    file.age = now - st.st_mtime;
    file.modified_ns = int64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    Read_Catalogue_Tags(&file, &survey, done);
    if (!file.looked_at) continue;
    ++done->files_read;
    if (sidecars.count(leaf) != 0) {
      const Status read = Read_Tags_File(leaf, &file.tags, &file.sidecar_signature);
      file.sidecar = read.Ok() ? Sidecar::kRead : Sidecar::kUnreadable;
      file.sidecar_problem = read.Text();
    }
    if (records.count(leaf) != 0) {
      file.removal_pending = Read_Removal_Record(leaf, &file.removal).Ok();
      if (!file.removal_pending) survey.lone_records.push_back(leaf);  // not a record of ours: dropped
    }
    survey.networks.push_back(std::move(file));
  }
  for (const std::string& leaf : sidecars) {
    struct stat st;
    if (networks.count(leaf) != 0) continue;
    if (records.count(leaf) != 0) {
      survey.removed_sidecars.push_back(leaf);
    } else if (Stat_Leaf(real_dir, Tags_Leaf(leaf), &st) && Is_Old(st)) {
      survey.lone_sidecars.push_back(Tags_Leaf(leaf));
    }
  }
  for (const std::string& leaf : records) {
    if (networks.count(leaf) == 0 && sidecars.count(leaf) == 0) survey.lone_records.push_back(leaf);
  }
  return survey;
}

// The client a file that cannot be placed belongs to, when that can be told: its damaged sidecar's
// signature, else what the catalogue recorded of it before this start (a mark of an earlier start
// included). "" when it cannot. *how gets the words that say how, to follow why it is not placed.
std::string Known_Client(const NetworkFile& file, const std::map<std::string, std::string>& recorded,
                         std::string* how) {
  if (!file.sidecar_signature.empty()) {
    *how = ", though it still names";
    return file.sidecar_signature;
  }
  const auto it = recorded.find(file.leaf);
  if (it != recorded.end()) {
    const std::string signature(it->second.c_str(), strnlen(it->second.c_str(), it->second.size()));
    if (!signature.empty()) {
      *how = ", and the catalogue had it as a network of";
      return signature;
    }
  }
  if (file.Marked()) {
    *how = ", and the catalogue had it as a network of";
    return file.signature;
  }
  return std::string();
}

// Why a file without a readable sidecar, and not tagged as a generation, cannot be placed.
std::string Unplaced_Why(const NetworkFile& file) {
  if (file.sidecar == Sidecar::kUnreadable) return "its sidecar cannot be read (" + file.sidecar_problem + ")";
  return "it has no sidecar";
}

// The facts of a catalogue that no change of the store makes, so that the catalogue itself is damaged: a
// file tagged with another signature than its sidecar names, or with an id other than 0. "" when none.
std::string Damaged_Facts(const Survey& survey) {
  if (!survey.catalogue_fault.empty()) return survey.catalogue_fault;
  for (const NetworkFile& file : survey.networks) {
    if (file.has_id && file.id != 0) {
      return "it gives " + file.leaf + " the id " + std::to_string(file.id) + ", where every id is 0";
    }
    if (file.Placed_By_Tags() && file.sidecar == Sidecar::kRead && file.signature != file.tags.signature) {
      return "it tags " + file.leaf + " as a network of " + file.signature + ", where its sidecar names " +
             file.tags.signature;
    }
  }
  return std::string();
}

// Moves the leaves (a network file and its sidecar, or one of them) into lost+found/, under their own names
// or, when one is taken there, all with the same "~<n>" added before the sidecar's ending.
void Move_To_Lost_And_Found(const std::vector<std::string>& leaves, const std::string& reason,
                            StoreReconciliation* done) {
  const std::string folder = Store_Path(kLostAndFound);
  std::string real_folder;
  status_t result = create_directory(folder.c_str(), 0775);
  if (result == B_OK) result = resolve_path(folder.c_str(), &real_folder);
  if (result != B_OK) {
    done->problems.push_back("lost+found cannot be made: " + std::string(strerror_status(result)));
    return;
  }
  auto target = [](const std::string& leaf, int n) {
    if (n == 0) return leaf;
    std::string network_leaf;
    if (Is_Tags_Leaf(leaf, &network_leaf)) return network_leaf + "~" + std::to_string(n) + kTagsSuffix;
    return leaf + "~" + std::to_string(n);
  };
  for (int n = 0; n < 10000; ++n) {
    bool free = true;
    for (const std::string& leaf : leaves) {
      struct stat st;
      if (lstat((real_folder + "/" + target(leaf, n)).c_str(), &st) == 0) free = false;
    }
    if (!free) continue;
    for (const std::string& leaf : leaves) {
      const std::string to = folder + "/" + target(leaf, n);
      const status_t moved = fs_rename(Store_Path(leaf).c_str(), to.c_str(), /*replace=*/false);
      if (moved == B_OK) {
        done->lost_and_found.push_back(target(leaf, n) + " (" + reason + ")");
      } else {
        done->problems.push_back(Printable(leaf.c_str()) + " cannot be moved into lost+found: " +
                                 strerror_status(moved));
      }
    }
    return;
  }
}

// The plain files of a removal that had committed: the sidecar and the record.
void Finish_Removal_Files(const std::string& leaf, StoreReconciliation* done) {
  if (Remove_Tags_File(leaf) != B_OK) done->problems.push_back("the sidecar of " + Printable(leaf.c_str()) +
                                                               " cannot be removed");
  if (Remove_Removal_Record(leaf) != B_OK) {
    done->problems.push_back("the removal record of " + Printable(leaf.c_str()) + " cannot be removed");
  }
}

// Step one, outside any transaction: what can be neither kept nor placed goes away.
void Clear_Leftovers(const Survey& survey, const std::map<std::string, std::string>& recorded,
                     StoreReconciliation* done) {
  for (const std::string& name : survey.temporaries) {
    if (fs_remove(Store_Path(name).c_str()) == B_OK) {
      ++done->temporaries_removed;
    } else {
      done->problems.push_back("the leftover " + Printable(name.c_str()) + " cannot be removed");
    }
  }
  // The file of these was unlinked by a removal's commit: what is left of it goes too.
  for (const std::string& leaf : survey.removed_sidecars) {
    Finish_Removal_Files(leaf, done);
    ++done->removals_finished;
  }
  for (const std::string& leaf : survey.lone_records) {
    if (Remove_Removal_Record(leaf) != B_OK) {
      done->problems.push_back("the removal record of " + Printable(leaf.c_str()) + " cannot be removed");
    }
  }
  for (const std::string& leaf : survey.lone_sidecars) {
    Move_To_Lost_And_Found({leaf}, "a sidecar without its network file", done);
  }
  // A young file may be another server's save in progress; its age is the network file's.
  for (const NetworkFile& file : survey.networks) {
    if (!file.old || file.removal_pending) continue;
    const bool bad_sidecar = file.sidecar == Sidecar::kUnreadable;
    if (file.Placed_By_Tags()) {
      // It keeps its place by its tags and gets a sidecar made from them.
      if (bad_sidecar) {
        Move_To_Lost_And_Found({Tags_Leaf(file.leaf)}, "a sidecar that cannot be read: " + file.sidecar_problem,
                               done);
      }
      continue;
    }
    std::string how;
    if (file.sidecar == Sidecar::kRead || !Known_Client(file, recorded, &how).empty()) continue;
    std::vector<std::string> leaves = {file.leaf};
    if (bad_sidecar) leaves.push_back(Tags_Leaf(file.leaf));
    Move_To_Lost_And_Found(leaves, bad_sidecar ? "no tags, and its sidecar cannot be read: " + file.sidecar_problem
                                               : "a network file with neither sidecar nor tags",
                           done);
  }
}

// A network file in the running for one of its signature's generations.
struct Candidate {
  const NetworkFile* file;
  int64 created;
  bool synthesised;  // a tagged file without a readable sidecar: its creation time is made up from its tags
};

// Files of an earlier version have tags but no sidecar: walking the signature's tagged files from the
// oldest generation to the newest, each of them gets a creation time after every older one's (its
// modification time where that is later), so that ranking by creation time keeps the catalogue's order.
void Synthesise_Creation_Times(const std::string& signature, std::vector<Candidate>* candidates) {
  std::vector<Candidate*> tagged;
  for (Candidate& candidate : *candidates) {
    if (candidate.file->Placed_By_Tags() && candidate.file->signature == signature) tagged.push_back(&candidate);
  }
  std::sort(tagged.begin(), tagged.end(), [](const Candidate* a, const Candidate* b) {
    if (a->file->generation != b->file->generation) return a->file->generation < b->file->generation;
    return a->file->leaf < b->file->leaf;
  });
  int64 floor = INT64_MIN;  // the newest creation time met so far
  for (Candidate* candidate : tagged) {
    if (candidate->synthesised) {
      candidate->created = std::max(floor == INT64_MIN ? floor : floor + 1, candidate->file->modified_ns);
    }
    floor = std::max(floor, candidate->created);
  }
}

void Note_Conflicts(const std::string& signature, const std::vector<Candidate>& ranked, StoreReconciliation* done) {
  std::map<int32, std::vector<std::string>> claims;  // generation -> leaves, newest first
  for (const Candidate& candidate : ranked) {
    if (candidate.file->Placed_By_Tags() && candidate.file->signature == signature) {
      claims[candidate.file->generation].push_back(candidate.file->leaf);
    }
  }
  for (const auto& [generation, leaves] : claims) {
    if (leaves.size() < 2) continue;
    std::string sentence = "generation " + std::to_string(generation) + " of " + Quoted(signature) +
                           " was claimed by " + std::to_string(leaves.size()) + " files (";
    for (size_t i = 0; i < leaves.size(); ++i) sentence += (i ? ", " : "") + leaves[i];
    done->conflicts.push_back(sentence + "); they were ranked newest first by creation time");
  }
}

// Takes the tags off a file (one that never had some is fine), so that no query finds it again.
status_t Remove_Tags(const NetworkFile& file) {
  const int fd = fs_open(Store_Path(file.leaf).c_str(), O_RDONLY);
  if (fd < 0) return status_t(fd);
  status_t result = B_OK;
  for (const char* attribute : {attribute1, attribute2, attribute3, kUnplacedAttribute}) {
    const status_t removed = fs_remove_attr(fd, attribute);
    if (removed != B_OK && removed != B_ENTRY_NOT_FOUND && result == B_OK) result = removed;
  }
  fs_close(fd);
  return result;
}

// Marks a file that cannot be placed as `signature`'s, which puts the signature's networks out of service.
status_t Mark_Unplaced(const NetworkFile& file, const std::string& signature, const std::string& reason) {
  if (file.Marked() && file.signature == signature && file.unplaced_reason == reason && file.has_id &&
      file.id == 0) {
    return B_OK;
  }
  status_t result = Tag_Network_File(file.leaf, signature, kOutOfServiceGeneration);
  if (result != B_OK) return result;
  const int fd = fs_open(Store_Path(file.leaf).c_str(), O_RDONLY);
  if (fd < 0) return status_t(fd);
  const ssize_t written = fs_write_attr(fd, kUnplacedAttribute, B_STRING_TYPE, 0, reason.c_str(), reason.size() + 1);
  fs_close(fd);
  return written == ssize_t(reason.size() + 1) ? B_OK : (written < 0 ? status_t(written) : B_IO_ERROR);
}

// Sidecars are written once, each with a creation time after every other of its signature, so two of one
// signature with the same creation time mean that one was copied from the other. Takes such files out of
// `candidates` (ranked newest first) and marks each: for the client the catalogue had it as, when that is
// another (the copy was put beside another client's network), else for this one, whose order is then not
// known.
status_t Set_Aside_Copied_Sidecars(const std::string& signature, std::vector<Candidate>* candidates,
                                   const std::map<std::string, std::string>& recorded, StoreReconciliation* done) {
  std::vector<Candidate> kept;
  for (size_t first = 0; first < candidates->size();) {
    size_t end = first + 1;
    while (end < candidates->size() && !(*candidates)[end].synthesised && !(*candidates)[first].synthesised &&
           (*candidates)[end].created == (*candidates)[first].created) {
      ++end;
    }
    if (end - first == 1) {
      kept.push_back((*candidates)[first++]);
      continue;
    }
    std::vector<const NetworkFile*> tied;
    for (size_t i = first; i < end; ++i) tied.push_back((*candidates)[i].file);
    std::vector<const NetworkFile*> unknown;
    for (const NetworkFile* file : tied) {
      const auto it = recorded.find(file->leaf);
      const std::string client = it == recorded.end() ? std::string()
                                                      : std::string(it->second.c_str(), strnlen(it->second.c_str(),
                                                                                                it->second.size()));
      if (client.empty() || client == signature) {
        unknown.push_back(file);
        continue;
      }
      const std::string reason = "its sidecar, which names another client, has the creation time of another "
                                 "network's sidecar: it is a copy";
      const status_t marked = Mark_Unplaced(*file, client, reason);
      if (marked != B_OK) return marked;
      done->unplaced.push_back(Printable(file->leaf.c_str()) + " is not placed: its sidecar names " +
                               Quoted(signature) + " with the creation time of another network's sidecar, and the "
                               "catalogue had it as a network of " + Quoted(client) + "; the networks of " +
                               Quoted(client) + " are out of service until it is mended or moved away");
    }
    if (unknown.size() == 1) {
      // The others were copies put beside it: it is this client's.
      for (size_t i = first; i < end; ++i) {
        if ((*candidates)[i].file == unknown[0]) kept.push_back((*candidates)[i]);
      }
    } else {
      std::string names;
      for (const NetworkFile* file : unknown) names += (names.empty() ? "" : ", ") + Printable(file->leaf.c_str());
      for (const NetworkFile* file : unknown) {
        const status_t marked = Mark_Unplaced(*file, signature, "its sidecar has the creation time of another of this "
                                                                "client's sidecars, so one of them is a copy");
        if (marked != B_OK) return marked;
      }
      if (!unknown.empty()) {
        done->unplaced.push_back(names + " are not placed: their sidecars give " + Quoted(signature) +
                                 " the same creation time, so one is a copy of another; the networks of " +
                                 Quoted(signature) + " are out of service until they are mended or moved away");
      }
    }
    first = end;
  }
  *candidates = std::move(kept);
  return B_OK;
}

// What the placement leaves to do once its transaction has committed.
struct AfterCommit {
  std::vector<std::pair<std::vector<std::string>, std::string>> beyond;  // into lost+found, with the reason
  std::vector<std::string> removed;  // files whose removal was finished: their sidecars and records go
  std::vector<std::string> records_dropped;  // records of removals that had not happened
  std::vector<std::pair<std::string, std::string>> placed;  // leaf, "generation g of "S"", to be read
};

// A status of the kit as the reconciliation's result: Corruption for a damaged catalogue.
Status From_Placement(status_t result, const char* what) {
  if (result == B_CATALOGUE_ERROR) {
    return Status::Corruption(std::string("SQLite reports it damaged while ") + what + " (" +
                              strerror_status(result) + ")");
  }
  return Status::Not_Stored(strerror_status(result));
}

// The ranks of `candidates` (newest first) that the retention rule keeps, by the signature's record: its
// count newest, and every named or pinned one.
std::vector<bool> Kept_Ranks(const std::string& signature, const std::vector<Candidate>& candidates,
                             const SignatureRecord& record) {
  std::set<std::string> protected_ids = record.pinned;
  for (const auto& [name, id] : record.names) protected_ids.insert(id);
  std::vector<RetainedNetwork> networks;
  for (const Candidate& candidate : candidates) {
    StoredNetworkInfo info;
    info.file = candidate.file->leaf;
    info.created = candidate.created;
    if (candidate.file->sidecar == Sidecar::kRead) info.lineage.network_id = candidate.file->tags.lineage.network_id;
    networks.push_back({protected_ids.count(Network_Id_Of(info)) != 0});
  }
  std::vector<size_t> going;
  Plan_Aging(signature, networks, AgingCase{false, record.networks_kept, 0, 0}, &going);  // keeps what it cannot age
  std::vector<bool> kept(candidates.size(), true);
  for (const size_t rank : going) kept[rank] = false;
  return kept;
}

// "the five newest networks", or another count's.
std::string Newest_Text(int32 kept) {
  return kept == NetworkStore::kNetworksKept ? std::string("the five newest networks")
                                             : "the " + std::to_string(kept) + " newest networks";
}

// The records of names, pins and counts by signature; a record file that does not read is set aside into
// lost+found/ with a problem line, as a damaged sidecar is, and its signature keeps the default record.
std::map<std::string, SignatureRecord> Signature_Records(StoreReconciliation* done) {
  std::map<std::string, SignatureRecord> records;
  for (SignatureRecordFile& file : Read_Signature_Records()) {
    if (file.read.Ok()) {
      records[file.signature] = std::move(file.record);
      continue;
    }
    std::string moved_to;
    const status_t moved = Set_Aside_Signature_Record(file.leaf, &moved_to);
    if (moved == B_OK) {
      done->lost_and_found.push_back(moved_to + " (" + file.read.Text() + ")");
      done->problems.push_back(file.read.Text() + "; it was moved to " + moved_to +
                               " and its signature keeps the default count, with no names or pins");
    } else {
      done->problems.push_back(file.read.Text() + "; it cannot be set aside: " + strerror_status(moved));
    }
  }
  return records;
}

// Places every network of every signature, in one catalogue transaction; what is to be done to the files
// once it has committed goes into *after.
Status Place_Networks(const std::string& real_dir, const std::map<std::string, std::string>& recorded,
                      const std::map<std::string, SignatureRecord>& records, AfterCommit* after,
                      StoreReconciliation* done) {
  status_t result = B_OK;
  BAttributeTransaction transaction(device_num);
  if ((result = transaction.InitCheck()) != B_OK) return From_Placement(result, "beginning the placement");
  StoreReconciliation second_look;
  const Survey survey = Look(real_dir, &second_look);
  const std::string damage = Damaged_Facts(survey);
  if (!damage.empty()) return Status::Corruption(damage);

  std::map<std::string, std::vector<Candidate>> by_signature;
  for (const NetworkFile& file : survey.networks) {
    if (file.removal_pending && file.removal == RemovalKind::kRemoved) {
      if (!file.Placed_By_Tags()) {
        // The removal committed before its file was unlinked: it is finished now.
        if ((result = fs_remove(Store_Path(file.leaf).c_str())) != B_OK) {
          return From_Placement(result, "finishing a removal");
        }
        after->removed.push_back(file.leaf);
        continue;
      }
      after->records_dropped.push_back(file.leaf);  // rolled back: the file keeps its place
    }
    if (file.sidecar == Sidecar::kRead) {
      by_signature[file.tags.signature].push_back({&file, file.tags.created, false});
    } else if (file.Placed_By_Tags()) {
      // No sidecar, or a young one that cannot be read (it is left as it is): ranked by its tags.
      by_signature[file.signature].push_back({&file, 0, true});
      if (file.sidecar == Sidecar::kUnreadable && !file.old) {
        done->unplaced.push_back(Printable(file.leaf.c_str()) + " keeps generation " +
                                 std::to_string(file.generation) + " of " + Quoted(file.signature) +
                                 " by its tags, but its sidecar cannot be read (" + file.sidecar_problem +
                                 "), so it is not served; its network file was last written " + Age_Text(file.age) +
                                 " ago, and once that is ten minutes, start-up writes a new sidecar from its tags");
      }
    } else {
      std::string how;
      const std::string client = Known_Client(file, recorded, &how);
      const std::string why = Unplaced_Why(file);
      if (!client.empty()) {
        const std::string reason = why + how + " this client";
        if ((result = Mark_Unplaced(file, client, reason)) != B_OK) return From_Placement(result, "marking a file");
        done->unplaced.push_back(Printable(file.leaf.c_str()) + " is not placed: " + why + how + " " +
                                 Quoted(client) + "; the networks of " + Quoted(client) +
                                 " are out of service until it is mended or moved away");
      } else if (!file.old) {
        done->unplaced.push_back(Printable(file.leaf.c_str()) + " is not placed: " + why +
                                 " and no tags, and whose network it is cannot be told; its network file was last "
                                 "written " + Age_Text(file.age) + " ago, so it may be another server's save in "
                                 "progress, and it is left as it is");
      }
    }
  }
  for (auto& [signature, candidates] : by_signature) {
    Synthesise_Creation_Times(signature, &candidates);
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.created != b.created) return a.created > b.created;
      return a.file->leaf > b.file->leaf;
    });
    if ((result = Set_Aside_Copied_Sidecars(signature, &candidates, recorded, done)) != B_OK) {
      return From_Placement(result, "marking a file");
    }
    Note_Conflicts(signature, candidates, done);
    const auto record = records.find(signature);
    const SignatureRecord& kept_by = record != records.end() ? record->second : SignatureRecord();
    const std::vector<bool> kept = Kept_Ranks(signature, candidates, kept_by);
    int32 placed_rank = 0;
    for (size_t rank = 0; rank < candidates.size(); ++rank) {
      const Candidate& candidate = candidates[rank];
      const NetworkFile& file = *candidate.file;
      const bool expiring = file.removal_pending && file.removal == RemovalKind::kExpired;
      if (expiring && kept[rank]) {
        after->records_dropped.push_back(file.leaf);  // its aging had not happened: it is still kept
      }
      const bool needs_sidecar = candidate.synthesised && file.sidecar == Sidecar::kNone;
      if (needs_sidecar && kept[rank]) {
        const status_t written = Write_Tags_File(file.leaf, NetworkTags{signature, candidate.created});
        if (written == B_OK) {
          ++done->sidecars_written;
        } else {
          done->problems.push_back("the sidecar of " + file.leaf + " cannot be written: " + strerror_status(written));
        }
      }
      if (!kept[rank]) {
        if (expiring) {
          // Aged past the oldest generation kept by a learn that a stop cut short: its removal is finished.
          if ((result = fs_remove(Store_Path(file.leaf).c_str())) != B_OK) {
            return From_Placement(result, "finishing a removal");
          }
          after->removed.push_back(file.leaf);
          continue;
        }
        if (needs_sidecar) {
          const status_t written = Write_Tags_File(file.leaf, NetworkTags{signature, candidate.created});
          if (written == B_OK) ++done->sidecars_written;
        }
        // Tags taken along into lost+found would still answer queries.
        if (file.tagged && (result = Remove_Tags(file)) != B_OK) return From_Placement(result, "untagging a file");
        std::vector<std::string> leaves = {file.leaf};
        if (file.sidecar == Sidecar::kRead || needs_sidecar) leaves.push_back(Tags_Leaf(file.leaf));
        after->beyond.emplace_back(leaves,
                                   "older than " + Newest_Text(kept_by.networks_kept) + " of " + Quoted(signature));
        continue;
      }
      ++done->networks_placed;
      const int32 generation = -placed_rank++;
      after->placed.emplace_back(file.leaf, "generation " + std::to_string(generation) + " of " + Quoted(signature));
      if (file.tagged && file.signature == signature && file.generation == generation && file.has_id &&
          file.id == 0) {
        continue;
      }
      // The lineage comes back from the sidecar with the tags.
      const NetworkLineage* lineage = file.sidecar == Sidecar::kRead ? &file.tags.lineage : nullptr;
      if ((result = Tag_Network_File(file.leaf, signature, generation, lineage)) != B_OK) {
        return From_Placement(result, "tagging a file");
      }
      if (file.Marked()) {
        const int fd = fs_open(Store_Path(file.leaf).c_str(), O_RDONLY);
        if (fd >= 0) {
          fs_remove_attr(fd, kUnplacedAttribute);
          fs_close(fd);
        }
      }
      ++done->retagged[signature];
    }
  }
  result = transaction.Commit();
  return result == B_OK ? Status::OK() : From_Placement(result, "committing the placement");
}

// Whether the network file at `real` reads whole as a network; false with the reason. A file of the
// server's own writing is checked by its line count against the counts its first lines give (a file cut
// short has fewer lines, or a last line without its line feed); any other is read by the network loader.
bool Network_File_Reads(const std::string& real, std::string* why) {
  const int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = strerror_status(status_from_errno(errno));
    return false;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, size_t(got));
  }
  close(fd);
  // id, layer count, the layer sizes, node count, link count; then three lines a node and one a link.
  const char* p = text.c_str();
  char* end = nullptr;
  long counts[2] = {0, 0};
  long expected_lines = -1;
  std::strtol(p, &end, 10);
  const long layers = end != p ? std::strtol(end, &end, 10) : 0;
  if (layers >= 2 && layers <= 1000) {
    long i = 0;
    for (; i < layers && end != nullptr; ++i) std::strtol(end, &end, 10);
    counts[0] = std::strtol(end, &end, 10);
    counts[1] = std::strtol(end, &end, 10);
    if (counts[0] > 0 && counts[1] > 0 && counts[0] < (1L << 30) && counts[1] < (1L << 40)) {
      expected_lines = 4 + layers + 3 * counts[0] + counts[1];
    }
  }
  const long lines = long(std::count(text.begin(), text.end(), '\n'));
  if (expected_lines > 0 && lines == expected_lines && !text.empty() && text.back() == '\n') return true;
  Flat_Network flat;
  if (Flat_Network::From_Text(text, &flat)) return true;
  std::unique_ptr<Server_Network> network;
  {
    std::lock_guard<std::mutex> lock(Random_Mutex());
    network = std::make_unique<Server_Network>(real.c_str());
  }
  if (network->Load_Ok()) return true;
  *why = "it does not read as a network (" + std::to_string(text.size()) + " bytes): " +
         Printable_Reason(network->Load_Error().c_str());
  return false;
}

}  // namespace

Status Reconcile_Store(const std::map<std::string, std::string>& recorded_signatures, StoreReconciliation* done) {
  std::string real_dir;
  status_t result = resolve_path(path_name, &real_dir);
  if (result != B_OK) return Status::IO_Error(strerror_status(result));
  if (!real_dir.empty() && real_dir.back() == '/') real_dir.pop_back();
  {
    // A damaged catalogue is found before anything is changed by what it says.
    const Survey first = Look(real_dir, done);
    const std::string damage = Damaged_Facts(first);
    if (!damage.empty()) return Status::Corruption(damage);
    Clear_Leftovers(first, recorded_signatures, done);
  }

  // Step two, in one transaction, so that no other server's learn comes between the look and the tags.
  const std::map<std::string, SignatureRecord> records = Signature_Records(done);
  AfterCommit after;
  const Status placed = Place_Networks(real_dir, recorded_signatures, records, &after, done);
  if (!placed.Ok()) {
    // Rolled back: nothing was re-tagged or placed after all (sidecars written stay; they agree with the
    // catalogue's order).
    done->networks_placed = 0;
    done->retagged.clear();
    done->conflicts.clear();
    done->unplaced.clear();
    return placed;
  }
  for (const auto& [leaves, reason] : after.beyond) Move_To_Lost_And_Found(leaves, reason, done);
  for (const std::string& leaf : after.removed) {
    Finish_Removal_Files(leaf, done);
    ++done->removals_finished;
  }
  for (const std::string& leaf : after.records_dropped) Remove_Removal_Record(leaf);
  for (const auto& [leaf, place] : after.placed) {
    std::string why;
    if (!Network_File_Reads(real_dir + "/" + leaf, &why)) {
      done->unreadable.push_back(Printable(leaf.c_str()) + " (" + place + "): " + why);
    }
  }
  return Status::OK();
}
