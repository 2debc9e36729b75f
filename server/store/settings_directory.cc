/*
 * Defines the names the file store uses on disk and the helpers that build, recognise and write
 * them. Most helpers take a leaf, which Store_Path puts under path_name; Settings_Directory_Usage
 * takes a real path instead and goes through it with POSIX calls. The functions that add an ending
 * and those that test for it share one constant, and the usage count relies on those tests to tell
 * network files from the files beside them.
 */
#include "server/store/settings_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/fs_attr.h"
#include "server/store/network_store.h"

const char* const path_name = "/boot/home/config/settings/cogniflux/";
const char* const attribute1 = "CFLUX:Generation";
const char* const attribute2 = "CFLUX:SignApp";
const char* const attribute3 = "CFLUX:Id";
const char* const kNetworkIdAttribute = "CFLUX:NetworkId";
dev_t device_num = 0;
const char* const kSavingPrefix = ".cfx-saving-";
const char* const kTagsSuffix = ".cfx-tags";
const char* const kLostAndFound = "lost+found";
const char* const kCleanStopPath = "/boot/home/config/settings/cogniflux.clean-stop";
const char* const kUnplacedAttribute = "CFLUX:Unplaced";
const char* const kRemovalSuffix = ".cfx-removing";
const char* const kSignatureRecords = "signatures";

namespace {

constexpr const char* kRecordSuffix = ".json";

}  // namespace

std::string Signature_Record_Leaf(const std::string& signature) {
  return std::string(kSignatureRecords) + "/" + Signature_Digest(signature) + kRecordSuffix;
}

bool Is_Signature_Record_Leaf(const std::string& name) {
  // For a name shorter than the suffix this subtraction wraps round, but the size test below comes
  // first and ends the expression.
  const size_t digits = name.size() - std::strlen(kRecordSuffix);
  // A valid name has 32 + 5 = 37 characters. The first one that is not a lower-case hexadecimal
  // digit must be the dot at index 32, so upper-case digits are refused.
  return name.size() == 32 + std::strlen(kRecordSuffix) &&
         name.compare(digits, std::string::npos, kRecordSuffix) == 0 &&
         name.find_first_not_of("0123456789abcdef") == digits;
}

FileCloser::~FileCloser() {
  // A negative value is the error status of a failed open and not a descriptor.
  if (fd_ >= 0) fs_close(fd_);
}

status_t Write_All(int fd, const std::string& content) {
  // fs_open returns a real descriptor, so plain write(2) applies; errno is translated here, at the edge.
  size_t done = 0;
  // write may take only part of the content, so each round goes on from what is done. Empty
  // content returns B_OK without a write.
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

std::string Store_Path(const std::string& leaf) { return std::string(path_name) + leaf; }

status_t Tag_Network_File(const std::string& leaf, const std::string& signature, int32 generation,
                          const NetworkLineage* lineage) {
  const int fd = fs_open(Store_Path(leaf).c_str(), O_RDONLY);
  if (fd < 0) return status_t(fd);
  FileCloser closer(fd);
  const int64 id = 0;
  // The size counts the terminating null, which is stored as part of the string attribute.
  const size_t signature_size = signature.size() + 1;
  ssize_t written = fs_write_attr(fd, attribute1, B_INT32_TYPE, 0, &generation, sizeof generation);
  // Each write runs only when the one before it stored its full size. A negative status fails
  // every later size test and so reaches the last return unchanged.
  if (written == ssize_t(sizeof generation)) {
    written = fs_write_attr(fd, attribute2, B_STRING_TYPE, 0, signature.c_str(), signature_size);
  }
  if (written == ssize_t(signature_size)) written = fs_write_attr(fd, attribute3, B_INT64_TYPE, 0, &id, sizeof id);
  if (written == ssize_t(sizeof id)) return lineage != nullptr ? Write_Lineage_Attributes(fd, *lineage) : B_OK;
  return written < 0 ? status_t(written) : B_IO_ERROR;
}

std::string Tags_Leaf(const std::string& leaf) { return leaf + kTagsSuffix; }

namespace {

bool Has_Ending(const std::string& name, const char* ending, std::string* network_leaf) {
  const size_t suffix = std::char_traits<char>::length(ending);
  // A name that is nothing but the ending is refused, so a network leaf handed back is never
  // empty.
  if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, ending) != 0) return false;
  if (network_leaf != nullptr) *network_leaf = name.substr(0, name.size() - suffix);
  return true;
}

}  // namespace

bool Is_Tags_Leaf(const std::string& name, std::string* network_leaf) {
  return Has_Ending(name, kTagsSuffix, network_leaf);
}

std::string Removal_Leaf(const std::string& leaf) { return leaf + kRemovalSuffix; }

bool Is_Removal_Leaf(const std::string& name, std::string* network_leaf) {
  return Has_Ending(name, kRemovalSuffix, network_leaf);
}

SettingsDirectoryUsage Settings_Directory_Usage(const std::string& directory) {
  SettingsDirectoryUsage usage;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return usage;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // The test for a leading dot skips the entries "." and ".." as well as the saves in progress.
    if (name[0] == '.' || Is_Tags_Leaf(name, nullptr) || Is_Removal_Leaf(name, nullptr)) continue;
    struct stat about {};
    // Links are not followed and only regular files count, which leaves out folders such as
    // lost+found. A file deleted since readdir returned it fails fstatat and is skipped too.
    if (fstatat(dirfd(dir), entry->d_name, &about, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(about.st_mode)) continue;
    ++usage.networks;
    usage.bytes += int64(about.st_size);
  }
  closedir(dir);
  return usage;
}
