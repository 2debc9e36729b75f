#include "server/network_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/entry.h"
#include "platform/errors.h"
#include "platform/fs_attr.h"
#include "platform/fs_index.h"
#include "platform/query.h"
#include "platform/volume.h"
#include "server/request_log.h"

const char* const path_name = "/boot/home/config/settings/cogniflux/";
const char* const attribute1 = "CFLUX:Generation";
const char* const attribute2 = "CFLUX:SignApp";
const char* const attribute3 = "CFLUX:Id";
dev_t device_num = 0;
const char* const kSavingPrefix = ".cfx-saving-";

namespace {

constexpr int32 kOldestGeneration = -4;
constexpr int kMaxSuffix = 10000;

// The mutex that serialises the store updates of one client signature. The table only grows (one small
// entry per signature ever seen) and is never destroyed, so it stays usable while the process exits.
std::mutex& Signature_Mutex(const std::string& signature) {
  static std::mutex* const table_mutex = new std::mutex;
  static auto* const table = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard<std::mutex> lock(*table_mutex);
  std::unique_ptr<std::mutex>& entry = (*table)[signature];
  if (!entry) entry = std::make_unique<std::mutex>();
  return *entry;
}

// Closes a platform file descriptor when it goes out of scope.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) fs_close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

status_t Write_All(int fd, const std::string& content) {
  // fs_open returns a real descriptor, so plain write(2) applies; errno is translated here, at the edge.
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t written = write(fd, content.data() + done, content.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return status_from_errno(errno);
    }
    done += size_t(written);
  }
  return B_OK;
}

void Sync_Settings_Directory() {
  const int fd = fs_open(path_name, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  fs_sync(fd);
  fs_close(fd);
}

// Pushes ((generation <op> g) and (id = 0)) and (signature = client signature).
status_t Prepare_Query(BQuery* query, BVolume* volume, const char* signature, int32 generation, query_op op) {
  query->Clear();
  if (query->SetVolume(volume) == B_NOT_ALLOWED) return B_NOT_ALLOWED;
  query->PushAttr(attribute1);
  query->PushInt32(generation);
  query->PushOp(op);
  query->PushAttr(attribute3);
  query->PushInt64(0);
  query->PushOp(B_EQ);
  query->PushOp(B_AND);
  query->PushAttr(attribute2);
  query->PushString(signature, false);
  query->PushOp(B_EQ);
  query->PushOp(B_AND);
  return B_OK;
}

bool Is_Stamp_Name(const char* name) {
  const char* p = name;
  if (*p < '0' || *p > '9') return false;
  while (*p >= '0' && *p <= '9') ++p;
  if (*p == '-') {
    ++p;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') ++p;
  }
  return *p == '\0';
}

// The status of the file's generation attribute: B_OK when it has one, B_ENTRY_NOT_FOUND when it has none
// (a network file without one is the rest of a learn request that stopped between saving and tagging: no
// query can ever find it), another status when the file cannot be opened or the catalogue read.
status_t Generation_Status(const std::string& path) {
  const int fd = fs_open(path.c_str(), O_RDONLY);
  if (fd < 0) return status_t(fd);
  FileCloser closer(fd);
  attr_info info;
  return fs_stat_attr(fd, attribute1, &info);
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

// A network file without attributes is entered in the store a few milliseconds after its save, so one that
// has stayed untagged for this long belongs to no running request.
constexpr time_t kUntaggedLeftoverAge = 10 * 60;

bool Is_Old(const std::string& real_path) {
  struct stat st;
  return stat(real_path.c_str(), &st) == 0 && st.st_mtime + kUntaggedLeftoverAge < time(nullptr);
}

int32 Remove_Leftovers() {
  std::string real;
  if (resolve_path(path_name, &real) != B_OK) return 0;
  std::vector<std::string> leftovers;
  if (DIR* dir = opendir(real.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      const bool unfinished_save = name.rfind(kSavingPrefix, 0) == 0 && Saver_Is_Gone(name);
      const bool untagged_network = Is_Stamp_Name(name.c_str()) && Is_Old(real + "/" + name) &&
                                    Generation_Status(Store_Path(name)) == B_ENTRY_NOT_FOUND;
      if (unfinished_save || untagged_network) {
        leftovers.push_back(name);
      }
    }
    closedir(dir);
  }
  int32 removed = 0;
  for (const std::string& name : leftovers) {
    if (fs_remove(Store_Path(name).c_str()) == B_OK) {
      ++removed;
    } else {
      Log_Line("could not remove the leftover " + Printable(name.c_str()));
    }
  }
  return removed;
}

}  // namespace

std::string Store_Path(const std::string& leaf) { return std::string(path_name) + leaf; }

void Discard_Network_File(const std::string& leaf) {
  if (fs_remove(Store_Path(leaf).c_str()) != B_OK) Log_Line("could not remove " + Printable(leaf.c_str()));
}

status_t Prepare_Network_Store(int32* removed) {
  status_t result = create_directory(path_name, 0777);
  if (result != B_OK) return result;
  const dev_t device = dev_for_path(path_name);
  if (static_cast<status_t>(device) < 0) return static_cast<status_t>(device);
  if (device == 0) return B_BAD_VALUE;
  device_num = device;
  // An index that exists already is what we want; other failures leave queries slower, not wrong.
  fs_create_index(device_num, attribute1, B_INT32_TYPE, 0);
  fs_create_index(device_num, attribute2, B_STRING_TYPE, 0);
  fs_create_index(device_num, attribute3, B_INT64_TYPE, 0);
  const int32 count = Remove_Leftovers();
  if (removed != nullptr) *removed = count;
  return B_OK;
}

status_t Save_Network_File(uint32 stamp, const std::string& content, std::string* leaf) {
  static std::atomic<uint64> counter{0};
  const std::string temporary =
      Store_Path(std::string(kSavingPrefix) + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  const int fd = fs_open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
  if (fd < 0) return status_t(fd);
  status_t result = Write_All(fd, content);
  if (result == B_OK) result = fs_sync(fd);
  const status_t closed = fs_close(fd);
  if (result == B_OK) result = closed;
  if (result != B_OK) {
    fs_remove(temporary.c_str());
    return result;
  }
  const std::string base = std::to_string(stamp);
  for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
    const std::string name = suffix == 0 ? base : base + "-" + std::to_string(suffix);
    result = fs_rename(temporary.c_str(), Store_Path(name).c_str(), /*replace=*/false);
    if (result == B_FILE_EXISTS) continue;
    if (result == B_OK) {
      Sync_Settings_Directory();
      *leaf = name;
      return B_OK;
    }
    break;
  }
  fs_remove(temporary.c_str());
  return result == B_OK ? B_FILE_EXISTS : result;
}

StoreUpdate Add_Network_To_Store(const char* signature, const std::string& leaf, std::string* problem) {
  std::string ignored;
  std::string& why = problem != nullptr ? *problem : ignored;
  std::lock_guard<std::mutex> serialised(Signature_Mutex(signature));

  BAttributeTransaction transaction(device_num);
  if (transaction.InitCheck() != B_OK) {
    why = std::string("the catalogue transaction could not begin: ") + strerror_status(transaction.InitCheck());
    return StoreUpdate::kFailed;
  }
  // The client's current files (the new one has no attributes yet, so the query never finds it).
  std::vector<std::string> paths;
  {
    BVolume volume(device_num);
    BQuery query;
    if (Prepare_Query(&query, &volume, signature, 0, B_LE) == B_NOT_ALLOWED) return StoreUpdate::kVolumeRefused;
    status_t result = query.Fetch();
    if (result != B_OK) {
      why = std::string("the aging query could not be started: ") + strerror_status(result);
      return StoreUpdate::kFailed;
    }
    BEntry entry;
    while ((result = query.GetNextEntry(&entry, false)) == B_OK) {
      std::string path;
      if (entry.GetPath(&path) == B_OK) paths.push_back(path);
    }
    if (result != B_ENTRY_NOT_FOUND) {
      why = std::string("the aging query failed: ") + strerror_status(result);
      return StoreUpdate::kFailed;
    }
  }
  // Age them. The file that would reach -5 is removed; inside the transaction its attributes go at once
  // and the file itself only when the transaction commits.
  for (const std::string& path : paths) {
    const int fd = fs_open(path.c_str(), O_WRONLY);
    if (fd < 0) {
      Log_Line("skipped a network file that cannot be opened for aging: " + Printable(path.c_str()));
      continue;
    }
    FileCloser closer(fd);
    attr_info info;
    int32 generation = 0;
    if (fs_stat_attr(fd, attribute1, &info) != B_OK || info.size != off_t(sizeof generation) ||
        fs_read_attr(fd, attribute1, info.type, 0, &generation, sizeof generation) != ssize_t(sizeof generation)) {
      Log_Line("skipped a network file whose generation cannot be read: " + Printable(path.c_str()));
      continue;
    }
    --generation;
    if (generation == kOldestGeneration - 1) {
      const status_t removed = fs_remove(path.c_str());
      if (removed != B_OK) {
        why = "the expired network " + Printable(path.c_str()) + " could not be removed: " + strerror_status(removed);
        return StoreUpdate::kFailed;
      }
      continue;
    }
    if (fs_write_attr(fd, attribute1, info.type, 0, &generation, sizeof generation) != ssize_t(sizeof generation)) {
      why = "the generation of " + Printable(path.c_str()) + " could not be written";
      return StoreUpdate::kFailed;
    }
  }
  // Tag the new file.
  {
    const std::string path = Store_Path(leaf);
    const int fd = fs_open(path.c_str(), O_WRONLY);
    if (fd < 0) {
      why = "the new network file could not be opened for tagging";
      return StoreUpdate::kFailed;
    }
    FileCloser closer(fd);
    const int32 generation = 0;
    const int64 id = 0;
    const size_t signature_size = std::strlen(signature) + 1;
    if (fs_write_attr(fd, attribute1, B_INT32_TYPE, 0, &generation, sizeof generation) != ssize_t(sizeof generation) ||
        fs_write_attr(fd, attribute2, B_STRING_TYPE, 0, signature, signature_size) != ssize_t(signature_size) ||
        fs_write_attr(fd, attribute3, B_INT64_TYPE, 0, &id, sizeof id) != ssize_t(sizeof id)) {
      why = "the attributes of the new network file could not be written";
      return StoreUpdate::kFailed;
    }
  }
  const status_t committed = transaction.Commit();
  if (committed != B_OK) {
    // Either nothing was committed, or everything was and an expired file could not be unlinked (it then
    // has no attributes left, and the next start-up removes it as an untagged leftover).
    if (Generation_Status(Store_Path(leaf)) == B_OK) {
      Log_Line(std::string("an expired network file could not be unlinked: ") + strerror_status(committed));
      return StoreUpdate::kOk;
    }
    why = std::string("the catalogue transaction could not be committed: ") + strerror_status(committed);
    return StoreUpdate::kFailed;
  }
  return StoreUpdate::kOk;
}

StoreFind Find_Network(const char* signature, int32 generation, std::string* path) {
  BVolume volume(device_num);
  BQuery query;
  if (Prepare_Query(&query, &volume, signature, generation, B_EQ) == B_NOT_ALLOWED) {
    return StoreFind::kVolumeRefused;
  }
  if (query.Fetch() != B_OK) return StoreFind::kFetchFailed;
  BEntry entry;
  const status_t result = query.GetNextEntry(&entry, false);
  if (result == B_ENTRY_NOT_FOUND) return StoreFind::kNoEntry;
  if (result != B_OK || entry.GetPath(path) != B_OK) return StoreFind::kNameUnreadable;
  return StoreFind::kFound;
}
