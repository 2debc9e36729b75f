#include "server/store/file_network_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <functional>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/attribute_snapshot.h"
#include "platform/catalogue_check.h"
#include "platform/entry.h"
#include "platform/errors.h"
#include "platform/fs_attr.h"
#include "platform/fs_index.h"
#include "platform/mutex.h"
#include "platform/query.h"
#include "platform/volume.h"
#include "server/base/clock.h"
#include "server/base/request_log.h"
#include "server/base/status.h"
#include "server/store/clean_stop.h"
#include "server/store/deferred_start_check.h"
#include "server/store/network_queries.h"
#include "server/store/network_tags.h"
#include "server/store/removal_record.h"
#include "server/store/retention.h"
#include "server/store/settings_directory.h"
#include "server/store/signature_records.h"

namespace {

constexpr int kMaxSuffix = 10000;
// The settings directory's entries up to which a start-up after a clean stop looks at each before it answers.
constexpr int64 kFilesLookedAtOnce = 4096;

// The mutex that serialises the store updates of one client signature. The table only grows (one small
// entry per signature ever seen) and is never destroyed, so it stays usable while the process exits.
BMutex& Signature_Mutex(const std::string& signature) {
  static BMutex* const table_mutex = new BMutex;
  static auto* const table PT_GUARDED_BY(*table_mutex) = new std::map<std::string, std::unique_ptr<BMutex>>;
  BMutexLocker lock(*table_mutex);
  std::unique_ptr<BMutex>& entry = (*table)[signature];
  if (!entry) entry = std::make_unique<BMutex>();
  return *entry;
}

// The generation of an open network file of the store.
status_t Read_Generation(int fd, int32* generation, uint32* type) {
  attr_info info;
  const status_t result = fs_stat_attr(fd, attribute1, &info);
  if (result != B_OK) return result;
  if (info.size != off_t(sizeof *generation) ||
      fs_read_attr(fd, attribute1, info.type, 0, generation, sizeof *generation) != ssize_t(sizeof *generation)) {
    return B_BAD_VALUE;
  }
  *type = info.type;
  return B_OK;
}

// The creation time of a network file by its sidecar; Not_Found when it has none.
Status Creation_Time(const std::string& leaf, int64* created) {
  NetworkTags tags;
  const Status status = Read_Tags_File(leaf, &tags, nullptr, /*with_lineage=*/false);
  if (status.Ok()) *created = tags.created;
  return status;
}

// Whether the file has a generation in the catalogue.
bool Is_Tagged(const std::string& leaf) {
  const int fd = fs_open(Store_Path(leaf).c_str(), O_RDONLY);
  if (fd < 0) return false;
  FileCloser closer(fd);
  attr_info info;
  return fs_stat_attr(fd, attribute1, &info) == B_OK;
}

bool Has_Sidecar(const std::string& leaf) {
  std::string real;
  struct stat st;
  return resolve_path(Store_Path(Tags_Leaf(leaf)).c_str(), &real) == B_OK && lstat(real.c_str(), &st) == 0;
}

std::string Leaf_Of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Removes the new file's sidecar when the update fails, while the transaction still holds the catalogue's
// write lock, so that no other server's start-up ever sees it without its tags.
// Not_Stored with "<what>: <the platform's reason>".
Status Not_Stored(const std::string& what, status_t why) {
  return Status::Not_Stored(what + ": " + strerror_status(why));
}

// A client's network files, opened for writing with their generations read, before anything of theirs
// changes: a file that could not be changed would keep its generation and share it with the file moved onto
// it. The descriptors close with the object.
// The "/boot/..." paths of every file of `signature` with a generation of at most `highest` (0: its
// networks; kOutOfServiceGeneration: with the marks of files start-up could not place), for the `what`
// ("aging") query of an update or a listing: Volume_Refused, or Not_Stored with the reason.
Status Client_Paths(const char* signature, int32 highest, const std::string& what, std::vector<std::string>* paths) {
  BVolume volume(device_num);
  BQuery query;
  if (Prepare_Client_Query(&query, &volume, signature, highest) == B_NOT_ALLOWED) {
    return Status::Volume_Refused("the volume refused the " + what + " query");
  }
  status_t result = query.Fetch();
  if (result != B_OK) return Not_Stored("the " + what + " query could not be started", result);
  BEntry entry;
  while ((result = query.GetNextEntry(&entry, false)) == B_OK) {
    std::string path;
    if (entry.GetPath(&path) == B_OK) paths->push_back(path);
  }
  if (result != B_ENTRY_NOT_FOUND) return Not_Stored("the " + what + " query failed", result);
  return Status::OK();
}

struct OpenedFile {
  std::string path;
  int fd;
  int32 generation;
  uint32 type;
};
class OpenedFiles {
 public:
  OpenedFiles() = default;
  OpenedFiles(const OpenedFiles&) = delete;
  OpenedFiles& operator=(const OpenedFiles&) = delete;
  ~OpenedFiles() {
    for (const OpenedFile& file : files_) fs_close(file.fd);
  }

  // Opens and reads every one of `paths`; Not_Stored naming the first that fails, or the first that marks
  // the client's networks out of service. `why` ends the sentence of an open that fails (" for aging").
  Status Open(const std::vector<std::string>& paths, const char* why) {
    for (const std::string& path : paths) {
      const int fd = fs_open(path.c_str(), O_WRONLY);
      if (fd < 0) return Not_Stored("the network file " + Printable(path.c_str()) + " cannot be opened" + why, fd);
      files_.push_back({path, fd, 0, 0});
      const status_t read = Read_Generation(fd, &files_.back().generation, &files_.back().type);
      if (read != B_OK) return Not_Stored("the generation of " + Printable(path.c_str()) + " cannot be read", read);
      // Its place among them is not known: aging or removing around it could drop the wrong network.
      if (files_.back().generation == kOutOfServiceGeneration) {
        return Status::Not_Stored("the networks of this client are out of service: " + Printable(path.c_str()) +
                                  " could not be placed at start-up");
      }
    }
    return Status::OK();
  }
  // Client_Paths for `what` ("aging"), marks included, then Open with `why`.
  Status Open_Client(const char* signature, const std::string& what, const char* why) {
    std::vector<std::string> paths;
    const Status listed = Client_Paths(signature, kOutOfServiceGeneration, what, &paths);
    return listed.Ok() ? Open(paths, why) : listed;
  }
  const std::vector<OpenedFile>& Files() const { return files_; }

 private:
  std::vector<OpenedFile> files_;
};

// Removes the removal records written for an update when the update fails.
class RecordGuard {
 public:
  RecordGuard() = default;
  ~RecordGuard() {
    for (const std::string& leaf : leaves_) Remove_Removal_Record(leaf);
  }
  RecordGuard(const RecordGuard&) = delete;
  RecordGuard& operator=(const RecordGuard&) = delete;
  status_t Write(const std::string& leaf, RemovalKind kind) {
    const status_t written = Write_Removal_Record(leaf, kind);
    if (written == B_OK) leaves_.push_back(leaf);
    return written;
  }
  void Disarm() { leaves_.clear(); }

 private:
  std::vector<std::string> leaves_;
};

class SidecarGuard {
 public:
  explicit SidecarGuard(const std::string& leaf) : leaf_(leaf) {}
  ~SidecarGuard() {
    if (armed_) Remove_Tags_File(leaf_);
  }
  SidecarGuard(const SidecarGuard&) = delete;
  SidecarGuard& operator=(const SidecarGuard&) = delete;
  void Arm() { armed_ = true; }
  void Disarm() { armed_ = false; }

 private:
  std::string leaf_;
  bool armed_ = false;
};


// The stat of a stored file as its identity, but for its creation time.
StoredNetworkId Identity_Of_Stat(const struct stat& st) {
  StoredNetworkId id;
  id.device = uint64(st.st_dev);
  id.inode = uint64(st.st_ino);
  id.size = int64(st.st_size);
  id.modified = int64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return id;
}

// The identity of the file at host path `real` (the stored file `path`), but for its creation time.
Status Stat_Identity(const std::string& path, const std::string& real, StoredNetworkId* id) {
  struct stat st;
  if (stat(real.c_str(), &st) != 0) {
    return Status::From_Kit(Status::Code::kIOError, status_from_errno(errno), Printable(path.c_str()));
  }
  *id = Identity_Of_Stat(st);
  return Status::OK();
}

// What the thinks found, by signature and generation, shared by every thread. A change this process makes to
// a signature's networks (a learn, an import, a removal) forgets that signature's entries alone, once it has
// committed; a start-up forgets them all. A change another process made to the catalogue (another server
// sharing the data directory) forgets them all once a thread sees it (Foreign_Changes, below); one that came
// between this process's own commits is found at the next use of an entry, which reads the file's generation
// back from the catalogue through the file itself: every change that gives a generation another file (aging,
// a removal) changes this file's generation or removes it. The file and its sidecar are looked at (stat) too,
// so a file changed or removed behind the store's back is found again through the query.
struct FoundNetwork {
  StoredNetwork network;
  StoredNetworkId sidecar;
  uint64 foreign_changes = 0;  // the count of changes seen made elsewhere, when it was found
};

// Changes of the catalogue that another process made, as the threads have seen them: each thread compares
// its catalogue's mark with the one it saw last, and this process's count of commits too; a mark that moved
// while the count did not was moved by another process. (When both moved, a change made elsewhere in
// between is found by the generation read back at the next use.) Every entry found before is then forgotten,
// and so it is at a thread's first look, which has nothing to compare with.
std::atomic<uint64> g_foreign_changes{0};
struct ThreadView {
  bool seen = false;
  CatalogueMark mark;
  uint64 commits = 0;
};
thread_local ThreadView t_view;

// The count of foreign changes, after this thread's look.
uint64 Foreign_Changes() {
  CatalogueMark mark;
  if (catalogue_mark(&mark) != B_OK) return g_foreign_changes.fetch_add(1) + 1;  // nothing can be vouched for
  const uint64 commits = catalogue_commits_of_this_process();
  if (!t_view.seen || (!(mark == t_view.mark) && commits == t_view.commits)) g_foreign_changes.fetch_add(1);
  t_view = ThreadView{true, mark, commits};
  return g_foreign_changes.load();
}
class FoundNetworks {
 public:
  // The kept network of `signature` and `generation` into *found, when it still holds that generation and
  // no change made elsewhere was seen since it was found (`foreign_changes`, the count now).
  bool Find(const std::string& signature, int32 generation, uint64 foreign_changes, StoredNetwork* found)
      EXCLUDES(mutex_) {
    FoundNetwork kept;
    {
      BMutexLocker lock(mutex_);
      const auto client = by_signature_.find(signature);
      if (client == by_signature_.end()) return false;
      const auto it = client->second.find(generation);
      if (it == client->second.end()) return false;
      kept = it->second;
    }
    if (kept.foreign_changes != foreign_changes || !Still_Holds(kept, generation)) return false;
    *found = std::move(kept.network);
    return true;
  }
  void Keep(const std::string& signature, int32 generation, const FoundNetwork& found) EXCLUDES(mutex_) {
    BMutexLocker lock(mutex_);
    if (entries_ >= kKept) {  // bounded: a store serving more networks than this starts again from empty
      by_signature_.clear();
      entries_ = 0;
    }
    auto [it, added] = by_signature_[signature].insert_or_assign(generation, found);
    if (added) ++entries_;
  }
  void Forget(const std::string& signature) EXCLUDES(mutex_) {
    BMutexLocker lock(mutex_);
    const auto client = by_signature_.find(signature);
    if (client == by_signature_.end()) return;
    entries_ -= client->second.size();
    by_signature_.erase(client);
  }
  void Forget_All() EXCLUDES(mutex_) {
    BMutexLocker lock(mutex_);
    by_signature_.clear();
    entries_ = 0;
  }

 private:
  static constexpr size_t kKept = 65536;

  // Whether the kept file still is that generation's network: its generation in the catalogue, and the file
  // and its sidecar as they were.
  static bool Still_Holds(const FoundNetwork& kept, int32 generation) {
    const int fd = open(kept.network.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    FileCloser closer(fd);
    int32 now = 0;
    struct stat st;
    if (fs_read_attr(fd, attribute1, B_INT32_TYPE, 0, &now, sizeof now) != ssize_t(sizeof now) || now != generation ||
        fstat(fd, &st) != 0) {
      return false;
    }
    StoredNetworkId id = Identity_Of_Stat(st);
    id.created = kept.network.id.created;  // the sidecar read then is the one whose identity is unchanged
    StoredNetworkId sidecar_now;
    return id == kept.network.id &&
           Stat_Identity(kept.network.name, kept.network.path + kTagsSuffix, &sidecar_now).Ok() &&
           sidecar_now == kept.sidecar;
  }

  BMutex mutex_;
  std::map<std::string, std::map<int32, FoundNetwork>> by_signature_ GUARDED_BY(mutex_);
  size_t entries_ GUARDED_BY(mutex_) = 0;
};

// Never destroyed, so that it stays usable while the process exits.
FoundNetworks& Found_Networks() {
  static FoundNetworks* const found = new FoundNetworks;
  return *found;
}

std::atomic<uint64> g_catalogue_look_ups{0};

// The last start-up left nothing for the next one to say (no problem, no file it could not place): a clean
// stop may then vouch for the store.
std::atomic<bool> g_start_found_nothing_wrong{false};

// Forgets what was found of `signature` when it goes: after the change it guards has committed or failed.
class ForgetFound {
 public:
  explicit ForgetFound(const std::string& signature) : signature_(signature) {}
  ~ForgetFound() { Found_Networks().Forget(signature_); }
  ForgetFound(const ForgetFound&) = delete;
  ForgetFound& operator=(const ForgetFound&) = delete;

 private:
  const std::string& signature_;
};

// What the retention rule needs of a client's opened files, by their index in OpenedFiles::Files().
struct FileFacts {
  int64 created = 0;  // from its sidecar (0 for a file of an earlier version without one)
  std::string id;     // Network_Id_Of, when asked for
  bool named_or_pinned = false;
};

// The "CFLUX:NetworkId" of the open network file into lineage->network_id, when it has one (of the lineage,
// all a look-up by id needs).
void Read_Network_Id(int fd, NetworkLineage* lineage) {
  attr_info attr;
  if (fs_stat_attr(fd, kNetworkIdAttribute, &attr) != B_OK || attr.size <= 0 || attr.size >= 256) return;
  std::string id(size_t(attr.size), '\0');
  if (fs_read_attr(fd, kNetworkIdAttribute, B_STRING_TYPE, 0, id.data(), id.size()) != attr.size) return;
  id.resize(strnlen(id.c_str(), id.size()));
  if (!id.empty()) lineage->network_id = id;
}

// The stable id of the open network file `path` whose sidecar gives `created`: its "CFLUX:NetworkId", or the
// one derived from its leaf and creation time.
std::string File_Network_Id(int fd, const std::string& path, int64 created) {
  StoredNetworkInfo info;
  info.file = Leaf_Of(path);
  info.created = created;
  Read_Network_Id(fd, &info.lineage);
  return Network_Id_Of(info);
}

// The facts of every opened file: creation times, and, when `with_ids` (the record protects some network,
// or the ids are wanted), ids and protection by `record`. *newest gets the newest creation time (INT64_MIN
// without any). Not_Stored naming a sidecar that cannot be read.
Status Read_Facts(const OpenedFiles& opened, const SignatureRecord& record, bool with_ids,
                  std::vector<FileFacts>* facts, int64* newest) {
  *newest = INT64_MIN;
  facts->assign(opened.Files().size(), FileFacts());
  std::set<std::string> named;
  for (const auto& [name, id] : record.names) named.insert(id);
  for (size_t i = 0; i < opened.Files().size(); ++i) {
    const OpenedFile& file = opened.Files()[i];
    FileFacts& fact = (*facts)[i];
    const Status sidecar = Creation_Time(Leaf_Of(file.path), &fact.created);
    if (sidecar.Ok()) {
      *newest = std::max(*newest, fact.created);
    } else if (!sidecar.Is_Not_Found()) {  // a file of an earlier version has none, and is older
      // The log has always given the platform's word for a sidecar that cannot be parsed.
      const std::string why = sidecar.Is_Corruption() ? strerror_status(B_BAD_VALUE) : sidecar.Text();
      return Status::Not_Stored("the sidecar of " + Printable(file.path.c_str()) + " cannot be read: " + why);
    }
    if (!with_ids) continue;
    fact.id = File_Network_Id(file.fd, file.path, fact.created);
    fact.named_or_pinned = named.count(fact.id) != 0 || record.pinned.count(fact.id) != 0;
  }
  return Status::OK();
}

// The opened files' indexes, newest first: by generation, then creation time.
std::vector<size_t> Newest_First(const OpenedFiles& opened, const std::vector<FileFacts>& facts) {
  std::vector<size_t> order(opened.Files().size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (opened.Files()[a].generation != opened.Files()[b].generation) {
      return opened.Files()[a].generation > opened.Files()[b].generation;
    }
    return facts[a].created > facts[b].created;
  });
  return order;
}

// What the rule decided for a client's opened files: which go (indexes into Files()).
struct AgingDecision {
  std::vector<size_t> order;  // newest first
  std::set<size_t> going;
  std::map<size_t, std::string> going_ids;  // read while their attributes are still there, for the log
};

// Plan_Aging over the opened files.
Status Decide_Aging(const std::string& signature, const OpenedFiles& opened, const std::vector<FileFacts>& facts,
                    const AgingCase& change, AgingDecision* decision) {
  decision->order = Newest_First(opened, facts);
  std::vector<RetainedNetwork> networks;
  for (const size_t i : decision->order) networks.push_back({facts[i].named_or_pinned});
  std::vector<size_t> going;
  const Status planned = Plan_Aging(signature, networks, change, &going);
  if (!planned.Ok()) return planned;
  for (const size_t rank : going) {
    const size_t i = decision->order[rank];
    decision->going.insert(i);
    const OpenedFile& file = opened.Files()[i];
    decision->going_ids[i] = facts[i].id.empty() ? File_Network_Id(file.fd, file.path, facts[i].created) : facts[i].id;
  }
  return Status::OK();
}

// The removal records of the files that `decision` ages out, kept by `records` until the caller disarms it:
// whatever stop cuts the update short, start-up either keeps such a file (still among those kept) or finishes
// its removal, and never takes it for a file restored by hand.
Status Write_Removal_Records(const OpenedFiles& opened, const AgingDecision& decision, RecordGuard* records) {
  for (const size_t i : decision.going) {
    const std::string& path = opened.Files()[i].path;
    const status_t recorded = records->Write(Leaf_Of(path), RemovalKind::kExpired);
    if (recorded != B_OK) {
      return Not_Stored("the removal record of " + Printable(path.c_str()) + " could not be written", recorded);
    }
  }
  return Status::OK();
}

// Carries out `decision` inside the caller's transaction: the files that go removed (their attributes at
// once, the files at the commit) with their leaves into *expired, and every file kept moved up one generation
// for each newer file that goes, and by `shift` (-1 when a new network takes 0, else 0), so the generations
// stay without a hole (a file put below the others behind the store's back keeps its distance).
Status Age_Files(const OpenedFiles& opened, const AgingDecision& decision, int32 shift,
                 std::vector<std::string>* expired) {
  int32 newer_going = 0;
  for (const size_t i : decision.order) {
    const OpenedFile& file = opened.Files()[i];
    if (decision.going.count(i) != 0) {
      const status_t removed = fs_remove(file.path.c_str());
      if (removed != B_OK) {
        return Not_Stored("the expired network " + Printable(file.path.c_str()) + " could not be removed", removed);
      }
      expired->push_back(Leaf_Of(file.path));
      ++newer_going;
      continue;
    }
    const int32 generation = file.generation + shift + newer_going;
    if (generation != file.generation) {
      const ssize_t written = fs_write_attr(file.fd, attribute1, file.type, 0, &generation, sizeof generation);
      if (written != ssize_t(sizeof generation)) {
        return Status::Not_Stored("the generation of " + Printable(file.path.c_str()) + " could not be written");
      }
    }
  }
  return Status::OK();
}

// After the commit: the sidecars and removal records of the files aged out go, and each is logged.
void Finish_Aging(const std::string& signature, const OpenedFiles& opened, const AgingDecision& decision,
                  std::vector<std::string>* aged_out_ids) {
  for (const size_t i : decision.going) {
    const std::string gone = Leaf_Of(opened.Files()[i].path);
    if (Remove_Tags_File(gone) != B_OK) {
      Log_Line("could not remove the sidecar of " + Printable(gone.c_str()), LogPriority::kError);
    } else if (Remove_Removal_Record(gone) != B_OK) {
      Log_Line("could not remove the removal record of " + Printable(gone.c_str()), LogPriority::kError);
    }
    const std::string& id = decision.going_ids.at(i);
    Log_Aged_Out(gone, id, signature);
    if (aged_out_ids != nullptr) aged_out_ids->push_back(id);
  }
}

// Writes a signature's record for an update, and the record it replaced back when the update fails before it
// commits (the guard goes without Commit).
class RecordUpdate {
 public:
  RecordUpdate(const std::string& signature, const SignatureRecord& before) : signature_(signature), before_(before) {}
  ~RecordUpdate() {
    if (written_) Write_Signature_Record(signature_, before_);
  }
  RecordUpdate(const RecordUpdate&) = delete;
  RecordUpdate& operator=(const RecordUpdate&) = delete;
  // Writes `record` when it differs from the one before; Not_Stored naming the step that failed.
  Status Write(const SignatureRecord& record) {
    if (record == before_) return Status::OK();
    const status_t written = Write_Signature_Record(signature_, record);
    if (written != B_OK) return Not_Stored("the record of this client's names and count could not be written", written);
    written_ = true;
    return Status::OK();
  }
  void Commit() { written_ = false; }

 private:
  const std::string& signature_;
  const SignatureRecord before_;
  bool written_ = false;
};

// Whether a record protects anything: only then are the files' ids read for an update.
bool Protects_Any(const SignatureRecord& record) { return !record.names.empty() || !record.pinned.empty(); }

// The record of `signature` for an update: Not_Stored when it cannot be read (aging around it could drop a
// named network).
Status Record_For_Update(const std::string& signature, SignatureRecord* record) {
  const Status read = Read_Signature_Record(signature, record);
  return read.Ok() ? read : Status::Not_Stored(read.Text());
}

// The networks of every file the client's listing query finds (List without its snapshot and order); of their
// lineages only the ids without `with_lineage` (a look-up by reference).
Status List_Files(const char* signature, std::vector<StoredNetworkInfo>* networks, bool with_lineage) {
  std::vector<std::string> paths;
  const Status listed = Client_Paths(signature, 0, "listing", &paths);
  if (!listed.Ok()) return listed;
  for (const std::string& path : paths) {
    const int fd = fs_open(path.c_str(), O_RDONLY);
    if (fd < 0) continue;  // removed since the query: it is no longer stored
    FileCloser closer(fd);
    StoredNetworkInfo info;
    uint32 type = 0;
    if (Read_Generation(fd, &info.generation, &type) != B_OK) continue;
    info.file = Leaf_Of(path);
    if (with_lineage) {
      Read_Lineage_Attributes(fd, &info.lineage);
    } else {
      Read_Network_Id(fd, &info.lineage);
    }
    Creation_Time(info.file, &info.created);  // a file of an earlier version has none: it stays 0
    std::string real;
    struct stat st;
    if (resolve_path(path.c_str(), &real) == B_OK && stat(real.c_str(), &st) == 0) info.size_bytes = st.st_size;
    networks->push_back(std::move(info));
  }
  std::sort(networks->begin(), networks->end(), [](const StoredNetworkInfo& a, const StoredNetworkInfo& b) {
    if (a.generation != b.generation) return a.generation > b.generation;
    return a.created > b.created;
  });
  return Status::OK();
}

// The listing and the record of `signature`, the record's names and pins given to the networks and those of
// ids no longer stored left out. REQUIRES: a snapshot or a transaction of the caller's holds the catalogue.
Status Listed_With_Record(const std::string& signature, std::vector<StoredNetworkInfo>* networks,
                          SignatureRecord* record, bool with_lineage = true) {
  networks->clear();
  Status status = List_Files(signature.c_str(), networks, with_lineage);
  if (status.Ok()) status = Read_Signature_Record(signature, record);
  if (!status.Ok()) return status;
  Apply_Signature_Record(networks, record);
  return Status::OK();
}

}  // namespace

void FileNetworkStore::Discard_File(const std::string& leaf) {
  if (fs_remove(Store_Path(leaf).c_str()) != B_OK) {
    Log_Line("could not remove " + Printable(leaf.c_str()), LogPriority::kError);
  }
  if (Remove_Tags_File(leaf) != B_OK) {
    Log_Line("could not remove the sidecar of " + Printable(leaf.c_str()), LogPriority::kError);
  }
}

namespace {

// Creates the four indexes, the tags' three and the network id's (an index that exists already is what we
// want; other failures leave queries slower, not wrong), then Reconcile_Store.
Status Index_And_Reconcile(const std::map<std::string, std::string>& recorded, StoreReconciliation* report) {
  fs_create_index(device_num, attribute1, B_INT32_TYPE, 0);
  fs_create_index(device_num, attribute2, B_STRING_TYPE, 0);
  fs_create_index(device_num, attribute3, B_INT64_TYPE, 0);
  fs_create_index(device_num, kNetworkIdAttribute, B_STRING_TYPE, 0);
  return Reconcile_Store(recorded, report);
}

// The start-up's checks and reconciliation in full (docs/store.md, "Start-up"), into *report.
void Reconcile_In_Full(StoreReconciliation* done) {
  StoreReconciliation& report = *done;
  // What the catalogue says of the files before anything drops a row of it, which tells whose network a file
  // that cannot be placed is. A catalogue that cannot be read gives no hints.
  std::map<std::string, std::string> recorded;
  read_recorded_attribute(path_name, attribute2, &recorded);
  // A damaged catalogue would fail queries or answer them wrongly: it is kept aside for inspection and the
  // store rebuilt. A catalogue that cannot be checked or set aside (a read-only data directory) is used as
  // it is: thinks may still be served, each checked against the files and sidecars, and its own errors say
  // what is wrong.
  CatalogueState state = CatalogueState::kSound;
  status_t result = check_boot_catalogue(&state, &report.catalogue_damage);
  if (result != B_OK) {
    report.problems.push_back(std::string("the catalogue could not be checked: ") + strerror_status(result));
  } else if (state == CatalogueState::kDamaged) {
    result = set_aside_boot_catalogue(&report.catalogue_set_aside);
    if (result != B_OK) {
      report.problems.push_back("the damaged catalogue (" + report.catalogue_damage +
                                ") could not be set aside: " + strerror_status(result));
    }
  }
  report.catalogue_made = result == B_OK && state != CatalogueState::kSound;
  Status reconciled = Index_And_Reconcile(recorded, &report);
  if (reconciled.Is_Corruption() && state != CatalogueState::kDamaged) {
    // Damage the check does not see (bytes of an attribute, a catalogue refused as it opens) shows here,
    // before anything was placed from it.
    report.catalogue_damage = reconciled.Text();
    result = set_aside_boot_catalogue(&report.catalogue_set_aside);
    if (result == B_OK) {
      report.catalogue_made = true;
      reconciled = Index_And_Reconcile(recorded, &report);
    } else {
      report.problems.push_back("the damaged catalogue (" + report.catalogue_damage +
                                ") could not be set aside: " + strerror_status(result));
    }
  }
  if (!reconciled.Ok()) {
    report.problems.push_back("the catalogue could not be reconciled with the files, and is used as it is: " +
                              reconciled.Text());
  }
  g_start_found_nothing_wrong = reconciled.Ok() && report.problems.empty() && report.unplaced.empty() &&
                                report.unreadable.empty() && report.conflicts.empty();
}

// Whether the files of `signature` the catalogue names, marks included, and their sidecars are as the clean
// stop left them.
bool Signature_As_Recorded(const std::string& signature, const CleanStopRecord& record) {
  std::vector<std::string> paths;
  if (!Client_Paths(signature.c_str(), kOutOfServiceGeneration, "start-up", &paths).Ok()) return false;
  for (const std::string& path : paths) {
    std::string real;
    if (resolve_path(path.c_str(), &real) != B_OK || !File_As_Recorded(real, record) ||
        !File_As_Recorded(real + kTagsSuffix, record)) {
      return false;
    }
  }
  return true;
}

// Set on the main thread before Prepare, read by a late reconciliation.
NetworkStore::LateReport& Late_Report() {
  static auto* const report = new NetworkStore::LateReport;
  return *report;
}

// A change found after the store answered: the start-up in full, as if the record had not vouched. No call
// of the store is under way (server/store/deferred_start_check.h), so every thread's catalogue can be closed
// first: the reconciliation may check the catalogue and set it aside.
void Reconcile_Late() {
  close_boot_catalogues();
  Found_Networks().Forget_All();
  StoreReconciliation report;
  Reconcile_In_Full(&report);
  Found_Networks().Forget_All();
  if (Late_Report()) Late_Report()(report);
}

}  // namespace

std::string FileNetworkStore::Where() const { return std::string("settings directory ") + path_name; }

Status FileNetworkStore::Prepare(StoreReconciliation* done) {
  StoreReconciliation ignored;
  StoreReconciliation& report = done != nullptr ? *done : ignored;
  report = StoreReconciliation();
  status_t result = create_directory(path_name, 0777);
  if (result != B_OK) return Status::IO_Error(strerror_status(result));
  const dev_t device = dev_for_path(path_name);
  if (static_cast<status_t>(device) < 0) return Status::IO_Error(strerror_status(static_cast<status_t>(device)));
  if (device == 0) return Status::IO_Error(strerror_status(B_BAD_VALUE));
  device_num = device;
  DeferredStartCheck::Wait();  // the check of an earlier start in this process
  Found_Networks().Forget_All();
  g_start_found_nothing_wrong = false;
  // The record of a clean stop goes whatever is done next, before the catalogue is opened.
  CleanStopRecord record;
  const bool vouched = Take_Clean_Stop_But_Files(&record) && !full_reconcile_;
  // A small directory's files are looked at at once (a few milliseconds), so that every finding of the
  // start-up is on the log before the first answer; a large one's in the background.
  const bool deferred = vouched && record.files > kFilesLookedAtOnce;
  if (vouched && (deferred || Files_As_Recorded(record))) {
    fs_create_index(device_num, attribute1, B_INT32_TYPE, 0);
    fs_create_index(device_num, attribute2, B_STRING_TYPE, 0);
    fs_create_index(device_num, attribute3, B_INT64_TYPE, 0);
    report.networks_placed = record.networks;
    g_start_found_nothing_wrong = true;
    if (deferred) DeferredStartCheck::Begin(record, Signature_As_Recorded, Reconcile_Late);
    return Status::OK();
  }
  Reconcile_In_Full(&report);
  return Status::OK();
}

void FileNetworkStore::On_Late_Reconciliation(LateReport report) { Late_Report() = std::move(report); }

void FileNetworkStore::Stopped_Cleanly() {
  DeferredStartCheck::Wait();
  if (g_start_found_nothing_wrong) Write_Clean_Stop();
}

Status FileNetworkStore::Save_File(uint32 stamp, const std::string& content, std::string* leaf) {
  DeferredStartCheck::Wait();  // a file saved is never looked at as one written while the store was stopped
  static std::atomic<uint64> counter{0};
  const std::string temporary =
      Store_Path(std::string(kSavingPrefix) + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  const int fd = fs_open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
  if (fd < 0) return Status::Not_Stored(strerror_status(status_t(fd)));
  status_t result = Write_All(fd, content);
  if (result == B_OK) result = fs_sync(fd);
  const status_t closed = fs_close(fd);
  if (result == B_OK) result = closed;
  if (result != B_OK) {
    fs_remove(temporary.c_str());
    return Status::Not_Stored(strerror_status(result));
  }
  const std::string base = std::to_string(stamp);
  for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
    const std::string name = suffix == 0 ? base : base + "-" + std::to_string(suffix);
    // A sidecar or removal record left by a network whose removal was cut short still holds its name: the
    // new file must not be taken for that network.
    if (Has_Sidecar(name) || Has_Removal_Record(name)) continue;
    result = fs_rename(temporary.c_str(), Store_Path(name).c_str(), /*replace=*/false);
    if (result == B_FILE_EXISTS) continue;
    if (result == B_OK) {
      // The directory is synced once for the file and its sidecar, by Write_Tags_File in Add_File.
      *leaf = name;
      return Status::OK();
    }
    break;
  }
  fs_remove(temporary.c_str());
  return Status::Not_Stored(strerror_status(result == B_OK ? B_FILE_EXISTS : result));
}

Status FileNetworkStore::Add_File(const std::string& signature_text, const std::string& leaf,
                                  const NetworkLineage& lineage) {
  DeferredStartCheck::Wait();
  const char* const signature = signature_text.c_str();
  BMutexLocker serialised(Signature_Mutex(signature));
  const ForgetFound forget(signature_text);  // declared after the lock: it forgets before the lock goes

  // The new file and its sidecar are on the disk before the commit, and they hold the truth: a commit that a
  // power cut loses is the stop before the commit that start-up already finishes (docs/store.md, "Saving").
  BAttributeTransaction transaction(device_num, B_COMMIT_UNSYNCED);
  if (transaction.InitCheck() != B_OK) {
    return Not_Stored("the catalogue transaction could not begin", transaction.InitCheck());
  }
  // The client's current files (the new one has no attributes yet, so the query never finds it).
  OpenedFiles opened;
  const Status readable = opened.Open_Client(signature, "aging", " for aging");
  if (!readable.Ok()) return readable;
  SignatureRecord record;
  Status status = Record_For_Update(signature_text, &record);
  if (!status.Ok()) return status;
  std::vector<FileFacts> facts;
  int64 newest = INT64_MIN;
  status = Read_Facts(opened, record, Protects_Any(record), &facts, &newest);
  if (!status.Ok()) return status;
  AgingCase change{true, record.networks_kept, most_networks_, 0};
  if (most_networks_ > 0) {
    std::string real;
    // The new file is in the directory already, and is not yet stored.
    if (resolve_path(path_name, &real) == B_OK) change.store_networks = Settings_Directory_Usage(real).networks - 1;
  }
  AgingDecision decision;
  status = Decide_Aging(signature_text, opened, facts, change, &decision);
  if (!status.Ok()) return status;
  // The files that move past the networks kept get their removal records before the new network exists.
  RecordGuard records;
  status = Write_Removal_Records(opened, decision, &records);
  if (!status.Ok()) return status;
  // The new network is the newest: the write lock is held, so no other server can make one in between.
  SidecarGuard sidecar(leaf);
  const NetworkTags tags{signature, newest == INT64_MIN ? Now_Nanoseconds() : std::max(Now_Nanoseconds(), newest + 1),
                         lineage};
  const status_t tagged = Write_Tags_File(leaf, tags);
  if (tagged != B_OK) {
    return Not_Stored("the sidecar of the new network file could not be written", tagged);
  }
  sidecar.Arm();
  // Age them. Inside the transaction an aged out file's attributes go at once and the file itself only when
  // the transaction commits.
  std::vector<std::string> expired;
  status = Age_Files(opened, decision, -1, &expired);
  if (!status.Ok()) return status;
  // Tag the new file.
  const status_t new_tags = Tag_Network_File(leaf, signature, 0, &lineage);
  if (new_tags != B_OK) {
    return Not_Stored("the attributes of the new network file could not be written", new_tags);
  }
  const status_t committed = transaction.Commit();
  if (committed != B_OK && !Is_Tagged(leaf)) {
    return Not_Stored("the catalogue transaction could not be committed", committed);
  }
  sidecar.Disarm();
  records.Disarm();
  if (committed != B_OK) {
    // Everything was committed, but an expired file could not be unlinked: it has no attributes left and
    // keeps its sidecar and its removal record, and the next start-up, ranking it sixth, removes it.
    Log_Line(std::string("an expired network file could not be unlinked: ") + strerror_status(committed),
             LogPriority::kError);
    return Status::OK();
  }
  Finish_Aging(signature_text, opened, decision, nullptr);
  return Status::OK();
}

namespace {

// The "/boot/..." paths of every file tagged with the client's signature (signature = S), its generations
// and marks alike (Prepare_Signature_Query). Volume_Refused, Query_Not_Started or Name_Unreadable when it
// cannot be made.
Status Signature_Paths(const char* signature, std::vector<std::string>* paths) {
  BVolume volume(device_num);
  BQuery query;
  if (Prepare_Signature_Query(&query, &volume, signature) == B_NOT_ALLOWED) {
    return Status::Volume_Refused("the volume refused the query");
  }
  status_t result = query.Fetch();
  if (result != B_OK) return Status::From_Kit(Status::Code::kQueryNotStarted, result, "the query could not be started");
  BEntry entry;
  while ((result = query.GetNextEntry(&entry, false)) == B_OK) {
    std::string found;
    result = entry.GetPath(&found);
    if (result != B_OK) return Status::From_Kit(Status::Code::kNameUnreadable, result, "a name could not be read");
    paths->push_back(found);
  }
  if (result != B_ENTRY_NOT_FOUND) {
    return Status::From_Kit(Status::Code::kNameUnreadable, result, "the query failed while giving a name");
  }
  return Status::OK();
}

// One of a client's files as a think reads it: its generation, and for the file a think would be answered
// from (or a mark) its other tags too, read through the file itself; and its sidecar.
struct ClientFile {
  std::string path;  // "/boot/..."
  std::string leaf;
  bool has_generation = false;
  int32 generation = 0;
  bool tags_agree = true;  // its signature and id read back as the query found them (when they were read)
  std::string unplaced_reason;
  Status sidecar;
  NetworkTags tags;
};

// Reads the generation and sidecar of `path`, and its signature and id too when its generation is
// `generation` or a mark's; false when the file cannot be opened (it went since the query).
bool Read_Client_File(const std::string& path, const char* signature, int32 generation, ClientFile* file) {
  file->path = path;
  file->leaf = Leaf_Of(path);
  const int fd = fs_open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  FileCloser closer(fd);
  file->has_generation = fs_read_attr(fd, attribute1, B_INT32_TYPE, 0, &file->generation, sizeof file->generation) ==
                         ssize_t(sizeof file->generation);
  if (file->has_generation && (file->generation == generation || file->generation == kOutOfServiceGeneration)) {
    // One byte more than the signature and its NUL tells a longer one.
    const size_t size = std::strlen(signature) + 1;
    std::string read_signature(size + 1, '\0');
    const bool same_signature =
        fs_read_attr(fd, attribute2, B_STRING_TYPE, 0, read_signature.data(), read_signature.size()) ==
            ssize_t(size) &&
        read_signature.compare(0, size - 1, signature) == 0 && read_signature[size - 1] == 0;
    int64 id = -1;
    const bool id_zero = fs_read_attr(fd, attribute3, B_INT64_TYPE, 0, &id, sizeof id) == ssize_t(sizeof id) && id == 0;
    file->tags_agree = same_signature && id_zero;
    attr_info info;
    if (file->generation == kOutOfServiceGeneration && fs_stat_attr(fd, kUnplacedAttribute, &info) == B_OK &&
        info.size > 0) {
      std::string reason(size_t(info.size), '\0');
      if (fs_read_attr(fd, kUnplacedAttribute, B_STRING_TYPE, 0, reason.data(), reason.size()) == info.size) {
        file->unplaced_reason.assign(reason.c_str(), strnlen(reason.c_str(), reason.size()));
      }
    }
  }
  file->sidecar = Read_Tags_File(file->leaf, &file->tags, nullptr, /*with_lineage=*/false);
  return true;
}

std::string Leaves_Text(const std::vector<const ClientFile*>& files) {
  std::string names;
  for (const ClientFile* file : files) names += (names.empty() ? "" : ", ") + Printable(file->leaf.c_str());
  return names;
}

// The think's look-up, checked: the "/boot/..." path of the one file of `signature` with `generation`, once
// its tags, its sidecar and the order of the client's sidecars agree that it is that network (docs/store.md,
// "Serving"). Not_Found when no file claims the generation; Corruption, with a sentence naming the files,
// when what the store holds disagrees; otherwise as Signature_Paths.
Status Checked_Path(const char* signature, int32 generation, std::string* path, int64* created) {
  // The query and the reads of the client's tags see one state of the catalogue.
  const BAttributeSnapshot snapshot(device_num);
  std::vector<std::string> client_paths;
  const Status status = Signature_Paths(signature, &client_paths);
  if (!status.Ok()) return status;
  std::vector<ClientFile> files(client_paths.size());
  for (size_t i = 0; i < client_paths.size(); ++i) {
    if (!Read_Client_File(client_paths[i], signature, generation, &files[i])) {
      return Status::Corruption(Printable(Leaf_Of(client_paths[i]).c_str()) + " went while it was looked at");
    }
  }
  for (const ClientFile& file : files) {
    if (file.tags_agree && file.generation == kOutOfServiceGeneration) {
      return Status::Corruption(Printable(file.leaf.c_str()) + " could not be placed at start-up" +
                                (file.unplaced_reason.empty() ? "" : " (" + file.unplaced_reason + ")") +
                                ", so the generations of this client's networks are not known");
    }
  }
  std::vector<const ClientFile*> claiming;
  for (const ClientFile& file : files) {
    if (!file.has_generation || file.generation != generation) continue;
    // The index found it by the client's signature: its tags must read back as that signature and id 0.
    if (!file.tags_agree) {
      return Status::Corruption("the catalogue's entries for " + Printable(file.leaf.c_str()) +
                                " disagree with one another");
    }
    claiming.push_back(&file);
  }
  if (claiming.empty()) return Status::Not_Found("no network of that client and generation");
  if (claiming.size() > 1) {
    return Status::Corruption("generation " + std::to_string(generation) + " is claimed by " +
                              std::to_string(claiming.size()) + " files (" + Leaves_Text(claiming) + ")");
  }
  const ClientFile& found = *claiming.front();
  const std::string leaf = Printable(found.leaf.c_str());
  if (found.sidecar.Is_Not_Found()) return Status::Corruption(leaf + " has no sidecar");
  if (!found.sidecar.Ok()) {
    return Status::Corruption("the sidecar of " + leaf + " cannot be read (" + found.sidecar.Text() + ")");
  }
  if (found.tags.signature != signature) return Status::Corruption("the sidecar of " + leaf + " names another client");
  // Every newer generation is held by one file, and the sidecars order the client's files as the
  // generations do.
  for (int32 newer = 0; newer > generation; --newer) {
    std::vector<const ClientFile*> holders;
    for (const ClientFile& file : files) {
      if (file.has_generation && file.generation == newer) holders.push_back(&file);
    }
    if (holders.size() != 1) {
      return Status::Corruption("generation " + std::to_string(newer) + ", newer than " + leaf + ", is claimed by " +
                                (holders.empty() ? std::string("no file") :
                                 std::to_string(holders.size()) + " files (" + Leaves_Text(holders) + ")"));
    }
  }
  for (const ClientFile& file : files) {
    if (&file == &found || !file.has_generation || !file.sidecar.Ok() || file.tags.signature != signature) continue;
    if ((file.generation > generation) != (file.tags.created > found.tags.created)) {
      return Status::Corruption("the generations of " + leaf + " and " + Printable(file.leaf.c_str()) +
                                " disagree with the creation times in their sidecars");
    }
  }
  *path = found.path;
  *created = found.tags.created;
  return Status::OK();
}

// Checked_Path, made again when a change of the catalogue landed while it looked (a learn of the client
// moved the files while they were read), so that only a disagreement that stays is reported. *created gets
// the creation time in the file's sidecar.
Status Find_Path(const char* signature, int32 generation, std::string* path, int64* created) {
  Status status;
  for (int attempt = 0; attempt < 3; ++attempt) {
    CatalogueMark before, after;
    const bool marked = catalogue_mark(&before) == B_OK;
    status = Checked_Path(signature, generation, path, created);
    if (status.Ok() || !marked || catalogue_mark(&after) != B_OK || after == before) break;
  }
  return status;
}

// The identity of the stored file `path` ("/boot/..." form) whose sidecar gives `created`, its host path in
// *real.
Status Identify(const std::string& path, int64 created, std::string* real, StoredNetworkId* id) {
  status_t result = resolve_path(path.c_str(), real);
  if (result != B_OK) return Status::From_Kit(Status::Code::kNameUnreadable, result, "the path could not be resolved");
  Status status = Stat_Identity(path, *real, id);
  if (!status.Ok()) return status;
  id->created = created;
  return Status::OK();
}

}  // namespace

uint64 FileNetworkStore::Catalogue_Look_Ups() { return g_catalogue_look_ups.load(); }

Status FileNetworkStore::Find(const std::string& signature, int32 generation, StoredNetwork* found) {
  const DeferredStartCheck::Read checked(signature);
  const uint64 foreign_changes = Foreign_Changes();
  if (Found_Networks().Find(signature, generation, foreign_changes, found)) return Status::OK();
  g_catalogue_look_ups.fetch_add(1);
  std::string path;
  int64 created = 0;
  Status status = Find_Path(signature.c_str(), generation, &path, &created);
  if (!status.Ok()) return status;
  std::string real;
  StoredNetworkId id, sidecar;
  status = Identify(path, created, &real, &id);
  if (!status.Ok()) return status;
  found->name = path;
  found->file = Leaf_Of(path);
  found->path = real;
  found->id = id;
  if (Stat_Identity(path, real + kTagsSuffix, &sidecar).Ok()) {
    Found_Networks().Keep(signature, generation, FoundNetwork{*found, sidecar, foreign_changes});
  }
  return Status::OK();
}

Status FileNetworkStore::Add(const std::string& signature, uint32 stamp, const std::string& text,
                             const NetworkLineage& lineage, std::string* name) {
  std::string leaf;
  Status status = Save_File(stamp, text, &leaf);
  if (!status.Ok()) return status;
  status = Add_File(signature, leaf, lineage);
  if (!status.Ok()) {
    Discard_File(leaf);  // nothing of a failed update stays in the store
    return status;
  }
  *name = leaf;
  return Status::OK();
}

Status FileNetworkStore::List(const std::string& signature, std::vector<StoredNetworkInfo>* networks) {
  const DeferredStartCheck::Read checked(signature);
  // The query, the reads of the files' tags and the record see one state of the catalogue.
  const BAttributeSnapshot snapshot(device_num);
  SignatureRecord record;
  return Listed_With_Record(signature, networks, &record);
}

namespace {

// The text and lineage of the stored file `path` ("/boot/..." form).
Status Read_Network_File(const std::string& path, std::string* text, NetworkLineage* lineage) {
  const int fd = fs_open(path.c_str(), O_RDONLY);
  if (fd < 0) return Status::From_Kit(Status::Code::kIOError, status_t(fd), Printable(path.c_str()));
  FileCloser closer(fd);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Status::From_Kit(Status::Code::kIOError, status_from_errno(errno), Printable(path.c_str()));
    if (got == 0) break;
    content.append(buffer, size_t(got));
  }
  Read_Lineage_Attributes(fd, lineage);
  *text = std::move(content);
  return Status::OK();
}

}  // namespace

Status FileNetworkStore::Export(const std::string& signature, int32 generation, std::string* text,
                                NetworkLineage* lineage) {
  const DeferredStartCheck::Read checked(signature);
  std::string path;
  int64 created = 0;
  const Status status = Find_Path(signature.c_str(), generation, &path, &created);
  return status.Ok() ? Read_Network_File(path, text, lineage) : status;
}

Status FileNetworkStore::Remove(const std::string& signature_text, int32 generation, const std::string& only_file) {
  DeferredStartCheck::Wait();  // a change of the store is never looked at as one made while it was stopped
  const char* const signature = signature_text.c_str();
  BMutexLocker serialised(Signature_Mutex(signature));
  const ForgetFound forget(signature_text);
  BAttributeTransaction transaction(device_num);
  if (transaction.InitCheck() != B_OK) {
    return Not_Stored("the catalogue transaction could not begin", transaction.InitCheck());
  }
  // Every file is opened and read before anything changes, as for aging.
  OpenedFiles opened;
  const Status readable = opened.Open_Client(signature, "removal", "");
  if (!readable.Ok()) return readable;
  std::vector<std::string> removed;
  for (const OpenedFile& file : opened.Files()) {
    if (file.generation == generation) removed.push_back(file.path);
  }
  if (removed.empty()) return Status::Not_Found("no network of that client and generation");
  if (!only_file.empty() && removed.size() == 1 && Leaf_Of(removed.front()) != only_file) {
    return Status::Not_Found("the network at generation " + std::to_string(generation) + " is another file");
  }
  if (removed.size() > 1) {
    return Status::Not_Stored("generation " + std::to_string(generation) + " is claimed by " +
                              std::to_string(removed.size()) + " files; a restart of the server reconciles them");
  }
  RecordGuard records;
  const status_t recorded = records.Write(Leaf_Of(removed.front()), RemovalKind::kRemoved);
  if (recorded != B_OK) {
    return Not_Stored("the removal record of " + Printable(removed.front().c_str()) + " could not be written",
                      recorded);
  }
  const status_t gone = fs_remove(removed.front().c_str());
  if (gone != B_OK) {
    return Not_Stored("the network " + Printable(removed.front().c_str()) + " could not be removed", gone);
  }
  // Its names and pin go with it, in the record, before the catalogue commits (put back if it does not).
  SignatureRecord record;
  const Status record_read = Record_For_Update(signature_text, &record);
  if (!record_read.Ok()) return record_read;
  RecordUpdate record_update(signature_text, record);
  if (Protects_Any(record)) {
    for (const OpenedFile& file : opened.Files()) {
      if (file.path != removed.front()) continue;
      int64 created = 0;
      Creation_Time(Leaf_Of(file.path), &created);
      const std::string id = File_Network_Id(file.fd, file.path, created);
      std::erase_if(record.names, [&](const auto& entry) { return entry.second == id; });
      record.pinned.erase(id);
    }
  }
  const Status record_written = record_update.Write(record);
  if (!record_written.Ok()) return record_written;
  for (const OpenedFile& file : opened.Files()) {
    if (file.generation >= generation) continue;
    const int32 moved = file.generation + 1;
    const ssize_t written = fs_write_attr(file.fd, attribute1, file.type, 0, &moved, sizeof moved);
    if (written != ssize_t(sizeof moved)) {
      return Status::Not_Stored("the generation of " + Printable(file.path.c_str()) + " could not be written");
    }
  }
  const status_t committed = transaction.Commit();
  if (committed != B_OK && Is_Tagged(Leaf_Of(removed.front()))) {
    return Not_Stored("the catalogue transaction could not be committed", committed);
  }
  record_update.Commit();
  records.Disarm();
  if (committed != B_OK) {
    // As for an expired file: its attributes are gone, and the next start-up finishes its removal.
    Log_Line(std::string("a removed network file could not be unlinked: ") + strerror_status(committed),
             LogPriority::kError);
    return Status::OK();
  }
  if (Remove_Tags_File(Leaf_Of(removed.front())) != B_OK) {
    Log_Line("could not remove the sidecar of " + Printable(Leaf_Of(removed.front()).c_str()), LogPriority::kError);
  } else if (Remove_Removal_Record(Leaf_Of(removed.front())) != B_OK) {
    Log_Line("could not remove the removal record of " + Printable(Leaf_Of(removed.front()).c_str()),
             LogPriority::kError);
  }
  return Status::OK();
}

Status FileNetworkStore::Record(const std::string& signature, SignatureRecord* record) {
  const DeferredStartCheck::Read checked(signature);
  const BAttributeSnapshot snapshot(device_num);
  std::vector<StoredNetworkInfo> networks;
  return Listed_With_Record(signature, &networks, record);
}

namespace {

// The listing and record of `signature` under its update lock and a catalogue transaction (which holds the
// catalogue against every other server's updates), for a change of its record alone; *found the network
// `target` names (may be null: no target).
class RecordChange {
 public:
  explicit RecordChange(const std::string& signature)
      : signature_(signature), serialised_(Signature_Mutex(signature)), transaction_(device_num) {}

  Status Begin(const NetworkReference* target, const StoredNetworkInfo** found) {
    if (transaction_.InitCheck() != B_OK) {
      return Not_Stored("the catalogue transaction could not begin", transaction_.InitCheck());
    }
    const Status listed = Listed_With_Record(signature_, &networks_, &record_);
    if (!listed.Ok()) return listed;
    if (target == nullptr) return Status::OK();
    *found = Match_Reference(networks_, record_, *target);
    return *found != nullptr ? Status::OK() : Reference_Not_Found(*target);
  }
  SignatureRecord& Record() { return record_; }
  Status Write() {
    const status_t written = Write_Signature_Record(signature_, record_);
    return written == B_OK ? Status::OK()
                           : Not_Stored("the record of this client's names and count could not be written", written);
  }

 private:
  const std::string& signature_;
  BMutexLocker serialised_;
  BAttributeTransaction transaction_;  // changes nothing of the catalogue: rolled back as it goes
  std::vector<StoredNetworkInfo> networks_;
  SignatureRecord record_;
};

}  // namespace

Status FileNetworkStore::Set_Name(const std::string& signature, const std::string& name,
                                  const NetworkReference& target, std::string* moved_from_id) {
  Status status = Check_Network_Name(name);
  if (!status.Ok()) return status;
  DeferredStartCheck::Wait();  // a change of the store is never looked at as one made while it was stopped
  RecordChange change(signature);
  const StoredNetworkInfo* found = nullptr;
  status = change.Begin(&target, &found);
  if (!status.Ok()) return status;
  const std::string id = Network_Id_Of(*found);
  std::string& named = change.Record().names[name];
  const std::string moved = named == id ? std::string() : named;
  named = id;
  status = change.Write();
  if (status.Ok() && moved_from_id != nullptr) *moved_from_id = moved;
  return status;
}

Status FileNetworkStore::Remove_Name(const std::string& signature, const std::string& name) {
  DeferredStartCheck::Wait();  // a change of the store is never looked at as one made while it was stopped
  RecordChange change(signature);
  Status status = change.Begin(nullptr, nullptr);
  if (!status.Ok()) return status;
  if (change.Record().names.erase(name) == 0) {
    return Status::Not_Found("no network of this client is named \"" + Printable(name.c_str(), 80) + "\"");
  }
  return change.Write();
}

Status FileNetworkStore::Set_Pinned(const std::string& signature, const NetworkReference& target, bool pinned) {
  DeferredStartCheck::Wait();  // a change of the store is never looked at as one made while it was stopped
  RecordChange change(signature);
  const StoredNetworkInfo* found = nullptr;
  const Status status = change.Begin(&target, &found);
  if (!status.Ok()) return status;
  if (pinned) {
    change.Record().pinned.insert(Network_Id_Of(*found));
  } else {
    change.Record().pinned.erase(Network_Id_Of(*found));
  }
  return change.Write();
}

Status FileNetworkStore::Set_Networks_Kept(const std::string& signature_text, int32 kept,
                                           std::vector<std::string>* aged_out_ids) {
  Status status = Check_Networks_Kept(kept);
  if (!status.Ok()) return status;
  DeferredStartCheck::Wait();  // a change of the store is never looked at as one made while it was stopped
  const char* const signature = signature_text.c_str();
  BMutexLocker serialised(Signature_Mutex(signature));
  const ForgetFound forget(signature_text);
  BAttributeTransaction transaction(device_num);
  if (transaction.InitCheck() != B_OK) {
    return Not_Stored("the catalogue transaction could not begin", transaction.InitCheck());
  }
  OpenedFiles opened;
  status = opened.Open_Client(signature, "aging", " for aging");
  if (!status.Ok()) return status;
  SignatureRecord record;
  status = Record_For_Update(signature_text, &record);
  if (!status.Ok()) return status;
  std::vector<FileFacts> facts;
  int64 newest = INT64_MIN;
  status = Read_Facts(opened, record, Protects_Any(record), &facts, &newest);
  if (!status.Ok()) return status;
  AgingDecision decision;
  status = Decide_Aging(signature_text, opened, facts, AgingCase{false, kept, 0, 0}, &decision);
  if (!status.Ok()) return status;
  RecordGuard records;
  status = Write_Removal_Records(opened, decision, &records);
  if (!status.Ok()) return status;
  RecordUpdate record_update(signature_text, record);
  SignatureRecord changed = record;
  changed.networks_kept = kept;
  status = record_update.Write(changed);
  if (!status.Ok()) return status;
  std::vector<std::string> expired;
  status = Age_Files(opened, decision, 0, &expired);
  if (!status.Ok()) return status;
  const status_t committed = transaction.Commit();
  if (committed != B_OK && (expired.empty() || Is_Tagged(expired.front()))) {
    return Not_Stored("the catalogue transaction could not be committed", committed);
  }
  record_update.Commit();
  records.Disarm();
  if (committed != B_OK) {
    Log_Line(std::string("an aged out network file could not be unlinked: ") + strerror_status(committed),
             LogPriority::kError);
  }
  Finish_Aging(signature_text, opened, decision, aged_out_ids);
  return Status::OK();
}

namespace {

// Resolve, its lineage read only with `with_lineage`.
Status Resolve_In_Snapshot(const std::string& signature, const NetworkReference& target, bool with_lineage,
                           StoredNetworkInfo* found) {
  const DeferredStartCheck::Read checked(signature);
  const BAttributeSnapshot snapshot(device_num);
  std::vector<StoredNetworkInfo> networks;
  SignatureRecord record;
  const Status status = Listed_With_Record(signature, &networks, &record, with_lineage);
  if (!status.Ok()) return status;
  const StoredNetworkInfo* match = Match_Reference(networks, record, target);
  if (match == nullptr) return Reference_Not_Found(target);
  *found = *match;
  return Status::OK();
}

}  // namespace

Status FileNetworkStore::Resolve(const std::string& signature, const NetworkReference& target,
                                 StoredNetworkInfo* found) {
  return Resolve_In_Snapshot(signature, target, /*with_lineage=*/true, found);
}

Status FileNetworkStore::Find(const std::string& signature, const NetworkReference& target, StoredNetwork* found) {
  if (target.kind == NetworkReference::Kind::kGeneration) return Find(signature, target.generation, found);
  for (int attempt = 0; attempt < kIdRemovalAttempts; ++attempt) {
    StoredNetworkInfo info;
    Status status = Resolve_In_Snapshot(signature, target, /*with_lineage=*/false, &info);
    if (!status.Ok()) return status;
    StoredNetwork network;
    status = Find(signature, info.generation, &network);
    if (status.Ok() && network.file == info.file && network.id.created == info.created) {
      *found = std::move(network);
      return Status::OK();
    }
    if (!status.Ok() && !status.Is_Not_Found()) return status;
    // A learn or removal moved it between the two looks: the generation now holds another network.
  }
  return Status::Busy("the network with " + target.Describe() + " kept moving; try again");
}

Status FileNetworkStore::Export(const std::string& signature, const NetworkReference& target, std::string* text,
                                NetworkLineage* lineage) {
  if (target.kind == NetworkReference::Kind::kGeneration) return Export(signature, target.generation, text, lineage);
  for (int attempt = 0; attempt < kIdRemovalAttempts; ++attempt) {
    StoredNetworkInfo info;
    Status status = Resolve_In_Snapshot(signature, target, /*with_lineage=*/false, &info);
    if (!status.Ok()) return status;
    const DeferredStartCheck::Read checked(signature);  // after Resolve's, never around it
    std::string path;
    int64 created = 0;
    status = Find_Path(signature.c_str(), info.generation, &path, &created);
    if (status.Ok() && Leaf_Of(path) == info.file && created == info.created) {
      return Read_Network_File(path, text, lineage);
    }
    if (!status.Ok() && !status.Is_Not_Found()) return status;
  }
  return Status::Busy("the network with " + target.Describe() + " kept moving; try again");
}

namespace {

// The catalogue's record of `attribute` for every file of the settings directory, by leaf, as text (a
// string's NUL taken off).
Status Recorded_Texts(const char* attribute, std::map<std::string, std::string>* texts) {
  const status_t read = read_recorded_attribute(path_name, attribute, texts);
  if (read != B_OK) {
    return Status::IO_Error(std::string("the catalogue's records of ") + attribute + " cannot be read: " +
                            strerror_status(read));
  }
  return Status::OK();
}

}  // namespace

Status FileNetworkStore::Signatures(const std::string& prefix, std::vector<SignatureSummary>* signatures) {
  DeferredStartCheck::Wait();  // every signature's files looked at
  signatures->clear();
  std::map<std::string, std::string> signature_of, generation_of, id_of;
  Status status = Recorded_Texts(attribute2, &signature_of);
  if (status.Ok()) status = Recorded_Texts(attribute1, &generation_of);
  if (status.Ok()) status = Recorded_Texts(kNetworkIdAttribute, &id_of);
  if (!status.Ok()) return status;
  std::string real_dir;
  const status_t resolved = resolve_path(path_name, &real_dir);
  if (resolved != B_OK) return Status::IO_Error(strerror_status(resolved));
  struct Member {
    std::string leaf;
    int32 generation;
    int64 size;
  };
  std::map<std::string, std::vector<Member>> by_signature;
  for (const auto& [leaf, value] : signature_of) {
    const std::string signature(value.c_str(), strnlen(value.c_str(), value.size()));
    if (signature.compare(0, prefix.size(), prefix) != 0) continue;
    const auto generation = generation_of.find(leaf);
    if (generation == generation_of.end() || generation->second.size() != sizeof(int32)) continue;
    int32 g = 0;
    std::memcpy(&g, generation->second.data(), sizeof g);
    struct stat st;
    if (g > 0 || stat((real_dir + "/" + leaf).c_str(), &st) != 0) continue;  // a mark, or a stale row
    by_signature[signature].push_back({leaf, g, int64(st.st_size)});
  }
  std::map<std::string, SignatureRecord> records;
  for (SignatureRecordFile& file : Read_Signature_Records()) {
    if (file.read.Ok()) records.emplace(file.signature, std::move(file.record));
  }
  for (auto& [signature, members] : by_signature) {
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return a.generation > b.generation; });
    SignatureSummary summary;
    summary.signature = signature;
    summary.networks = int32(members.size());
    for (const Member& member : members) summary.bytes += member.size;
    Creation_Time(members.front().leaf, &summary.newest_created);
    Creation_Time(members.back().leaf, &summary.oldest_created);
    const auto record = records.find(signature);
    if (record != records.end()) {
      summary.networks_kept = record->second.networks_kept;
      std::set<std::string> named;
      for (const auto& [name, id] : record->second.names) named.insert(id);
      for (const Member& member : members) {
        StoredNetworkInfo info;
        info.file = member.leaf;
        const auto id = id_of.find(member.leaf);
        if (id != id_of.end()) {
          info.lineage.network_id = std::string(id->second.c_str(), strnlen(id->second.c_str(), id->second.size()));
        } else {
          Creation_Time(member.leaf, &info.created);
        }
        const std::string network_id = Network_Id_Of(info);
        if (named.count(network_id) != 0) ++summary.named;
        if (record->second.pinned.count(network_id) != 0) ++summary.pinned;
      }
    }
    signatures->push_back(std::move(summary));
  }
  std::sort(signatures->begin(), signatures->end(),
            [](const SignatureSummary& a, const SignatureSummary& b) { return a.signature < b.signature; });
  return Status::OK();
}
