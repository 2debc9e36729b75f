#include "server/store/clean_stop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "platform/catalogue_check.h"
#include "platform/volume.h"
#include "server/store/settings_directory.h"

namespace {

constexpr const char* kFirstLine = "cogniflux clean stop 1";

std::string Real(const char* path) {
  std::string real;
  if (resolve_path(path, &real) != B_OK) return std::string();
  while (real.size() > 1 && real.back() == '/') real.pop_back();
  return real;
}

std::string Folder_Of(const std::string& path) { return path.substr(0, path.rfind('/')); }

void Sync_Folder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// "<inode> <modified> <changed>" of the settings directory; "" when it cannot be looked at.
std::string Directory_State() {
  struct stat st;
  if (stat(Real(path_name).c_str(), &st) != 0) return std::string();
  return std::to_string(uint64(st.st_ino)) + " " + std::to_string(int64(st.st_mtim.tv_sec)) + "." +
         std::to_string(int64(st.st_mtim.tv_nsec)) + " " + std::to_string(int64(st.st_ctim.tv_sec)) + "." +
         std::to_string(int64(st.st_ctim.tv_nsec));
}

int64 Nanoseconds(const struct timespec& t) { return int64(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// "<entries> <newest change time>" of the files of the folder `real`: any file written since, in place or
// not, has a later change time (which no program can set back); "" when one cannot be looked at.
std::string Files_State(const std::string& real) {
  DIR* dir = opendir(real.c_str());
  if (dir == nullptr) return std::string();
  int64 entries = 0;
  int64 newest = 0;
  bool looked = true;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      looked = false;
      break;
    }
    ++entries;
    newest = std::max(newest, Nanoseconds(st.st_ctim));
  }
  closedir(dir);
  if (!looked) return std::string();
  return std::to_string(entries) + " " + std::to_string(newest);
}

// Files_State of the settings directory.
std::string Files_State() { return Files_State(Real(path_name)); }

// Files_State of the folder of the signatures' records (server/store/signature_records.h), "none" without one:
// a record written in place while the server was stopped changes it too.
std::string Records_State() {
  const std::string real = Real(Store_Path(kSignatureRecords).c_str());
  struct stat st;
  if (real.empty() || lstat(real.c_str(), &st) != 0) return "none";
  const std::string state = Files_State(real);
  return state.empty() ? "unreadable" : state;
}

// Waits until the clock that stamps change times has passed `newest` (a few milliseconds at most), so that a
// file written after the record gets a later change time than every file written before it.
void Wait_Past(int64 newest) {
  for (int i = 0; i < 1000; ++i) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (Nanoseconds(now) > newest) return;
    usleep(1000);
  }
}

// The number of networks, when the names of the settings directory and the catalogue's records of the
// generations say that nothing is left for a start-up to do; -1 otherwise.
int32 Intact_Networks() {
  std::set<std::string> networks;
  std::set<std::string> sidecars;
  DIR* dir = opendir(Real(path_name).c_str());
  if (dir == nullptr) return -1;
  bool leftovers = false;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    std::string leaf;
    if (name.rfind(kSavingPrefix, 0) == 0 || Is_Removal_Leaf(name, &leaf)) {
      leftovers = true;
    } else if (Is_Tags_Leaf(name, &leaf)) {
      sidecars.insert(leaf);
    } else if (name[0] >= '0' && name[0] <= '9') {
      networks.insert(name);
    }
  }
  closedir(dir);
  if (leftovers || networks != sidecars) return -1;
  std::map<std::string, std::string> generations;
  if (read_recorded_attribute(path_name, attribute1, &generations) != B_OK) return -1;
  int32 placed = 0;
  for (const std::string& leaf : networks) {
    const auto it = generations.find(leaf);
    if (it == generations.end() || it->second.size() != sizeof(int32)) return -1;
    int32 generation;
    std::memcpy(&generation, it->second.data(), sizeof generation);
    if (generation > 0) return -1;  // a mark: the next start-up says again why it is not placed
    ++placed;
  }
  return placed;
}

}  // namespace

bool Write_Clean_Stop() {
  const std::string record = Real(kCleanStopPath);
  if (record.empty()) return false;
  unlink(record.c_str());
  const int32 networks = Intact_Networks();
  std::string catalogue;
  if (networks < 0 || settle_boot_catalogue(&catalogue) != B_OK) return false;
  const std::string directory = Directory_State();
  const std::string files = Files_State();
  const std::string records = Records_State();
  if (directory.empty() || files.empty() || records == "unreadable") return false;
  Wait_Past(std::strtoll(files.substr(files.find(' ') + 1).c_str(), nullptr, 10));
  if (records != "none") Wait_Past(std::strtoll(records.substr(records.find(' ') + 1).c_str(), nullptr, 10));
  const std::string text = std::string(kFirstLine) + "\ndirectory " + directory + "\nfiles " + files +
                           "\ncatalogue " + catalogue + "\nnetworks " + std::to_string(networks) + "\n" +
                           (records == "none" ? std::string() : "records " + records + "\n");
  const std::string temporary = record + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = Write_All(fd, text) == B_OK && fsync(fd) == 0;
  close(fd);
  if (!written || rename(temporary.c_str(), record.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  Sync_Folder(Folder_Of(record));
  return true;
}

bool Take_Clean_Stop(int32* networks) {
  CleanStopRecord record;
  if (!Take_Clean_Stop_But_Files(&record) || !Files_As_Recorded(record)) return false;
  *networks = record.networks;
  return true;
}

bool Take_Clean_Stop_But_Files(CleanStopRecord* record) {
  const std::string path = Real(kCleanStopPath);
  if (path.empty()) return false;
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  // Gone before anything is served from what it vouches for.
  if (unlink(path.c_str()) != 0) return false;
  Sync_Folder(Folder_Of(path));
  std::string catalogue;
  if (boot_catalogue_stamp(&catalogue) != B_OK) return false;
  const std::string directory = Directory_State();
  std::string first, line;
  std::getline(text, first);
  std::map<std::string, std::string> fields;
  while (std::getline(text, line)) {
    const size_t space = line.find(' ');
    if (space != std::string::npos) fields[line.substr(0, space)] = line.substr(space + 1);
  }
  if (first != kFirstLine || directory.empty() || fields["directory"] != directory ||
      fields["catalogue"] != catalogue ||
      // The records of names are few: looked at now, not with the files.
      fields.count("records") != (Records_State() == "none" ? 0u : 1u) ||
      (fields.count("records") != 0 && fields["records"] != Records_State())) {
    return false;
  }
  char* end = nullptr;
  const long count = std::strtol(fields["networks"].c_str(), &end, 10);
  if (fields["networks"].empty() || *end != '\0' || count < 0 || count > INT32_MAX) return false;
  const std::string& files = fields["files"];
  const size_t space = files.find(' ');
  if (space == std::string::npos) return false;
  const long long entries = std::strtoll(files.c_str(), &end, 10);
  if (end != files.c_str() + space || entries < 0) return false;
  const long long newest = std::strtoll(files.c_str() + space + 1, &end, 10);
  if (*end != '\0' || end == files.c_str() + space + 1) return false;
  record->networks = int32(count);
  record->files = int64(entries);
  record->newest_change = int64(newest);
  record->files_state = files;
  return true;
}

bool Files_As_Recorded(const CleanStopRecord& record) { return Files_State() == record.files_state; }

bool File_As_Recorded(const std::string& real, const CleanStopRecord& record) {
  struct stat st;
  return lstat(real.c_str(), &st) == 0 && Nanoseconds(st.st_ctim) <= record.newest_change;
}
