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
#include <set>

#include "platform/errors.h"
#include "platform/fs_attr.h"
#include "platform/volume.h"
#include "server/base/request_log.h"
#include "server/base/status.h"
#include "server/store/network_store.h"
#include "server/store/network_tags.h"
#include "server/store/settings_directory.h"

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

enum class Sidecar { kNone, kRead, kUnreadable };

// One network file as start-up finds it: its catalogue tags and its sidecar.
struct NetworkFile {
  std::string leaf;
  bool old = false;  // last written more than kUnplacedAge ago
  int64 modified_ns = 0;
  bool looked_at = false;  // its attributes could be read
  bool tagged = false;     // it has a generation and a signature in the catalogue
  int32 generation = 0;
  std::string signature;
  bool id_zero = false;
  Sidecar sidecar = Sidecar::kNone;
  bool sidecar_old = false;
  std::string sidecar_problem;
  NetworkTags tags;
};

struct Survey {
  std::vector<NetworkFile> networks;
  std::vector<std::string> lone_sidecars;  // old sidecars whose network file is gone
  std::vector<std::string> temporaries;    // leftovers of saves cut short
};

bool Stat_Leaf(const std::string& real_dir, const std::string& leaf, struct stat* st) {
  return lstat((real_dir + "/" + leaf).c_str(), st) == 0;
}

bool Is_Old(const struct stat& st) { return st.st_mtime + kUnplacedAge < time(nullptr); }

void Read_Catalogue_Tags(NetworkFile* file, StoreReconciliation* done) {
  const int fd = fs_open(Store_Path(file->leaf).c_str(), O_RDONLY);
  if (fd < 0) {
    done->problems.push_back("the network file " + Printable(file->leaf.c_str()) +
                             " cannot be opened: " + strerror_status(fd));
    return;
  }
  file->looked_at = true;
  int32 generation = 0;
  std::string signature;
  attr_info info;
  const bool has_generation =
      fs_read_attr(fd, attribute1, B_INT32_TYPE, 0, &generation, sizeof generation) == ssize_t(sizeof generation);
  bool has_signature = fs_stat_attr(fd, attribute2, &info) == B_OK && info.type == B_STRING_TYPE && info.size > 0;
  if (has_signature) {
    signature.resize(size_t(info.size));
    has_signature = fs_read_attr(fd, attribute2, B_STRING_TYPE, 0, signature.data(), signature.size()) == info.size;
  }
  int64 id = -1;
  file->id_zero = fs_read_attr(fd, attribute3, B_INT64_TYPE, 0, &id, sizeof id) == ssize_t(sizeof id) && id == 0;
  fs_close(fd);
  file->tagged = has_generation && has_signature;
  file->generation = generation;
  file->signature.assign(signature.c_str(), strnlen(signature.c_str(), signature.size()));
}

Survey Look(const std::string& real_dir, StoreReconciliation* done) {
  Survey survey;
  std::set<std::string> sidecars;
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
      }
    }
    closedir(dir);
  }
  for (const std::string& leaf : networks) {
    struct stat st;
    if (!Stat_Leaf(real_dir, leaf, &st) || !S_ISREG(st.st_mode)) continue;
    NetworkFile file;
    file.leaf = leaf;
    file.old = Is_Old(st);
    file.modified_ns = int64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    Read_Catalogue_Tags(&file, done);
    if (!file.looked_at) continue;
    if (sidecars.count(leaf) != 0) {
      const Status read = Read_Tags_File(leaf, &file.tags);
      file.sidecar = read.Ok() ? Sidecar::kRead : Sidecar::kUnreadable;
      file.sidecar_old = Stat_Leaf(real_dir, Tags_Leaf(leaf), &st) && Is_Old(st);
      file.sidecar_problem = read.Text();
    }
    survey.networks.push_back(std::move(file));
  }
  for (const std::string& leaf : sidecars) {
    struct stat st;
    if (networks.count(leaf) == 0 && Stat_Leaf(real_dir, Tags_Leaf(leaf), &st) && Is_Old(st)) {
      survey.lone_sidecars.push_back(Tags_Leaf(leaf));
    }
  }
  return survey;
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

// Step one, outside any transaction: what can be neither kept nor placed goes away.
void Clear_Leftovers(const Survey& survey, StoreReconciliation* done) {
  for (const std::string& name : survey.temporaries) {
    if (fs_remove(Store_Path(name).c_str()) == B_OK) {
      ++done->temporaries_removed;
    } else {
      done->problems.push_back("the leftover " + Printable(name.c_str()) + " cannot be removed");
    }
  }
  for (const std::string& leaf : survey.lone_sidecars) {
    Move_To_Lost_And_Found({leaf}, "a sidecar without its network file", done);
  }
  // A young file may be another server's save in progress.
  for (const NetworkFile& file : survey.networks) {
    const bool bad_sidecar = file.sidecar == Sidecar::kUnreadable;
    if (bad_sidecar && !file.sidecar_old) continue;
    if (!file.tagged && file.sidecar != Sidecar::kRead) {
      if (!file.old) continue;
      std::vector<std::string> leaves = {file.leaf};
      if (bad_sidecar) leaves.push_back(Tags_Leaf(file.leaf));
      Move_To_Lost_And_Found(leaves, bad_sidecar ? "no tags, and its sidecar cannot be read: " + file.sidecar_problem
                                                 : "a network file with neither sidecar nor tags",
                             done);
    } else if (bad_sidecar) {
      Move_To_Lost_And_Found({Tags_Leaf(file.leaf)}, "a sidecar that cannot be read: " + file.sidecar_problem, done);
    }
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
    if (candidate.file->tagged && candidate.file->signature == signature) tagged.push_back(&candidate);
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
    if (candidate.file->tagged && candidate.file->signature == signature) {
      claims[candidate.file->generation].push_back(candidate.file->leaf);
    }
  }
  for (const auto& [generation, leaves] : claims) {
    if (leaves.size() < 2) continue;
    std::string sentence = "generation " + std::to_string(generation) + " of \"" + Printable(signature.c_str()) + "\"" +
                           " was claimed by " + std::to_string(leaves.size()) + " files (";
    for (size_t i = 0; i < leaves.size(); ++i) sentence += (i ? ", " : "") + leaves[i];
    done->conflicts.push_back(sentence + "); they were ranked newest first by creation time");
  }
}

// Takes the three tags off a file (one that never had some is fine), so that no query finds it again.
status_t Remove_Tags(const NetworkFile& file) {
  const int fd = fs_open(Store_Path(file.leaf).c_str(), O_RDONLY);
  if (fd < 0) return status_t(fd);
  status_t result = B_OK;
  for (const char* attribute : {attribute1, attribute2, attribute3}) {
    const status_t removed = fs_remove_attr(fd, attribute);
    if (removed != B_OK && removed != B_ENTRY_NOT_FOUND && result == B_OK) result = removed;
  }
  fs_close(fd);
  return result;
}

// Places every network of every signature, in one catalogue transaction; the files past a signature's
// five newest are added to *beyond (with their sidecars and the reason) to be moved once it has committed.
status_t Place_Networks(const std::string& real_dir,
                        std::vector<std::pair<std::vector<std::string>, std::string>>* beyond,
                        StoreReconciliation* done) {
  status_t result = B_OK;
  BAttributeTransaction transaction(device_num);
  if ((result = transaction.InitCheck()) != B_OK) return result;
  StoreReconciliation second_look;
  const Survey survey = Look(real_dir, &second_look);
  std::map<std::string, std::vector<Candidate>> by_signature;
  for (const NetworkFile& file : survey.networks) {
    if (file.sidecar == Sidecar::kRead) {
      by_signature[file.tags.signature].push_back({&file, file.tags.created, false});
    } else if (file.tagged) {
      // No sidecar, or a young one that cannot be read (it is left as it is): ranked by its tags.
      by_signature[file.signature].push_back({&file, 0, true});
    }
  }
  for (auto& [signature, candidates] : by_signature) {
    Synthesise_Creation_Times(signature, &candidates);
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.created != b.created) return a.created > b.created;
      return a.file->leaf > b.file->leaf;
    });
    Note_Conflicts(signature, candidates, done);
    for (size_t rank = 0; rank < candidates.size(); ++rank) {
      const Candidate& candidate = candidates[rank];
      const NetworkFile& file = *candidate.file;
      const bool needs_sidecar = candidate.synthesised && file.sidecar == Sidecar::kNone;
      if (needs_sidecar) {
        const status_t written = Write_Tags_File(file.leaf, NetworkTags{signature, candidate.created});
        if (written == B_OK) {
          ++done->sidecars_written;
        } else {
          done->problems.push_back("the sidecar of " + file.leaf + " cannot be written: " + strerror_status(written));
        }
      }
      if (rank >= size_t(NetworkStore::kNetworksKept)) {
        // Tags taken along into lost+found would still answer queries.
        if (file.tagged && (result = Remove_Tags(file)) != B_OK) return result;
        std::vector<std::string> leaves = {file.leaf};
        if (file.sidecar == Sidecar::kRead || needs_sidecar) leaves.push_back(Tags_Leaf(file.leaf));
        beyond->emplace_back(leaves, "older than the five newest networks of \"" + Printable(signature.c_str()) + "\"");
        continue;
      }
      ++done->networks_placed;
      const int32 generation = -int32(rank);
      if (file.tagged && file.signature == signature && file.generation == generation && file.id_zero) continue;
      // The lineage comes back from the sidecar with the tags.
      const NetworkLineage* lineage = file.sidecar == Sidecar::kRead ? &file.tags.lineage : nullptr;
      if ((result = Tag_Network_File(file.leaf, signature, generation, lineage)) != B_OK) return result;
      ++done->retagged[signature];
    }
  }
  return transaction.Commit();
}

}  // namespace

Status Reconcile_Store(StoreReconciliation* done) {
  std::string real_dir;
  status_t result = resolve_path(path_name, &real_dir);
  if (result != B_OK) return Status::IO_Error(strerror_status(result));
  if (!real_dir.empty() && real_dir.back() == '/') real_dir.pop_back();
  Clear_Leftovers(Look(real_dir, done), done);

  // Step two, in one transaction, so that no other server's learn comes between the look and the tags.
  std::vector<std::pair<std::vector<std::string>, std::string>> beyond;  // moved once committed
  result = Place_Networks(real_dir, &beyond, done);
  if (result != B_OK) {
    // Rolled back: nothing was re-tagged or placed after all (sidecars written stay; they agree with the
    // catalogue's order).
    done->networks_placed = 0;
    done->retagged.clear();
    done->conflicts.clear();
    return Status::Not_Stored(strerror_status(result));
  }
  for (const auto& [leaves, reason] : beyond) Move_To_Lost_And_Found(leaves, reason, done);
  return Status::OK();
}
