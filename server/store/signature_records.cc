/*
 * Stores the names, pins and count of each signature as one JSON file, named by a digest of the
 * signature. A missing file and a default record mean the same: reading gives defaults when there
 * is no file, and writing defaults deletes it. Other writes go to a temporary file that is renamed
 * over the old one, so a reader finds a whole record. The listing function reads every record file
 * with its own status, and a record can be moved to the lost+found folder under a free name.
 * Nothing is cached between calls.
 */
#include "server/store/signature_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/volume.h"
#include "server/store/network_tags.h"
#include "server/store/settings_directory.h"

namespace {

constexpr const char* kFormat = "cogniflux-signature 1";
// Far more than a record of kMostKept networks with a few names each needs.
constexpr off_t kMostRecordSize = 1 << 20;

// An empty string is the sign that the path could not be resolved.
std::string Real(const std::string& path) {
  std::string real;
  return resolve_path(path.c_str(), &real) == B_OK ? real : std::string();
}

// A rename or an unlink is sure to outlast a power cut only once its folder is synced. Errors are
// dropped here, because the change itself has already been made.
void Sync_Folder(const std::string& real_folder) {
  const int fd = open(real_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

std::string Format_Record(const std::string& signature, const SignatureRecord& record) {
  nlohmann::json json;
  json["format"] = kFormat;
  // Stored in escaped form, which Parse_Record undoes with Unescape_Tag_Text; the two must change
  // together.
  json["signature"] = Escape_Tag_Text(signature);
  json["networks_kept"] = record.networks_kept;
  // Set even when there are no names, since Parse_Record refuses a record without this object; the
  // pins' array below is there for the same reason.
  json["names"] = nlohmann::json::object();
  for (const auto& [name, id] : record.names) json["names"][name] = id;
  json["pinned"] = nlohmann::json::array();
  for (const std::string& id : record.pinned) json["pinned"].push_back(id);
  return json.dump(2) + "\n";
}

// The record in `text`; false with why not.
bool Parse_Record(const std::string& text, std::string* signature, SignatureRecord* record, std::string* why) {
  // With exceptions off, damaged text gives a discarded value, which the next line tests.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // The comma expression stores the reason and then returns false; the other refusals below have
  // the same form.
  if (json.is_discarded() || !json.is_object()) return *why = "it is not JSON", false;
  if (json.value("format", std::string()) != kFormat) return *why = "it does not begin with our format", false;
  const auto escaped = json.find("signature");
  if (escaped == json.end() || !escaped->is_string() || !Unescape_Tag_Text(escaped->get<std::string>(), signature) ||
      signature->empty()) {
    return *why = "its signature cannot be read", false;
  }
  // Filled apart from *record, which is replaced only when everything has parsed. *signature is
  // set earlier, so it can hold a value even when the result is false.
  SignatureRecord read;
  const auto kept = json.find("networks_kept");
  // The range is tested as int64 before the value is narrowed, so 4294967297 is refused and does
  // not wrap to 1.
  if (kept == json.end() || !kept->is_number_integer() || kept->get<int64>() < 1 ||
      kept->get<int64>() > NetworkStore::kMostKept) {
    return *why = "its networks_kept is not a count of 1 to " + std::to_string(NetworkStore::kMostKept), false;
  }
  read.networks_kept = int32(kept->get<int64>());
  const auto names = json.find("names");
  if (names == json.end() || !names->is_object()) return *why = "its names are not an object", false;
  for (const auto& [name, id] : names->items()) {
    // One bad name refuses the whole record; it is not dropped on its own, which would lose it at
    // the next write.
    if (!Check_Network_Name(name).Ok() || !id.is_string()) return *why = "a name of it cannot be read", false;
    read.names[name] = id.get<std::string>();
  }
  const auto pinned = json.find("pinned");
  if (pinned == json.end() || !pinned->is_array()) return *why = "its pins are not a list", false;
  for (const auto& id : *pinned) {
    if (!id.is_string()) return *why = "a pin of it cannot be read", false;
    read.pinned.insert(id.get<std::string>());
  }
  *record = std::move(read);
  return true;
}

// Reads the record file at host path `real`: Not_Found when there is none.
Status Read_Record_File(const std::string& real, const std::string& leaf, std::string* signature,
                        SignatureRecord* record) {
  const int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return Status::Not_Found("no record");
  if (fd < 0) {
    return Status::IO_Error("the record " + leaf + " cannot be opened: " + strerror_status(status_from_errno(errno)));
  }
  std::string text;
  char buffer[8192];
  ssize_t got = 0;
  // The size is tested before the append, so the text can pass the limit by up to one buffer of
  // 8192 bytes. That excess is how the test after the loop recognises a file that is too long.
  while ((got = read(fd, buffer, sizeof buffer)) > 0 && off_t(text.size()) <= kMostRecordSize) {
    text.append(buffer, size_t(got));
  }
  const int error = errno;
  close(fd);
  if (got < 0) {
    return Status::IO_Error("the record " + leaf + " cannot be read: " + strerror_status(status_from_errno(error)));
  }
  // This reason stands only when the size test fails, because Parse_Record then does not run; a
  // failed parse replaces it.
  std::string why = "it is too long";
  if (off_t(text.size()) <= kMostRecordSize && Parse_Record(text, signature, record, &why)) return Status::OK();
  return Status::Corruption("the record " + leaf + " cannot be read: " + why);
}

}  // namespace

Status Read_Signature_Record(const std::string& signature, SignatureRecord* record) {
  *record = SignatureRecord();
  const std::string leaf = Signature_Record_Leaf(signature);
  const std::string real = Real(Store_Path(leaf));
  if (real.empty()) return Status::IO_Error("the record " + leaf + " cannot be named");
  std::string read_signature;
  SignatureRecord read;
  // Read into locals, so on any failure *record keeps the defaults set above.
  const Status status = Read_Record_File(real, leaf, &read_signature, &read);
  if (status.Is_Not_Found()) return Status::OK();
  if (!status.Ok()) return status;
  // The file is found by digest alone, so the signature inside must confirm it: a copied file or
  // two signatures with one digest would otherwise give the wrong names and pins.
  if (read_signature != signature) return Status::Corruption("the record " + leaf + " names another signature");
  *record = std::move(read);
  return Status::OK();
}

status_t Write_Signature_Record(const std::string& signature, const SignatureRecord& record) {
  const std::string folder = Real(Store_Path(kSignatureRecords));
  const std::string real = Real(Store_Path(Signature_Record_Leaf(signature)));
  if (folder.empty() || real.empty()) return B_BAD_VALUE;
  // A default record is stored as no file. Having none to delete is a success as well.
  if (record == SignatureRecord()) {
    if (unlink(real.c_str()) != 0 && errno != ENOENT) return status_from_errno(errno);
    Sync_Folder(folder);
    return B_OK;
  }
  if (mkdir(folder.c_str(), 0775) != 0 && errno != EEXIST) return status_from_errno(errno);
  static std::atomic<uint64> counter{0};
  // The process id and the counter keep writers apart, giving for example ".cfx-saving-412-r0".
  // The file lies in the same folder as its target, so the rename stays on one volume, and its
  // name does not pass Is_Signature_Record_Leaf, so a leftover is not listed as a record.
  const std::string temporary =
      folder + "/" + kSavingPrefix + std::to_string(getpid()) + "-r" + std::to_string(counter.fetch_add(1));
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
  if (fd < 0) return status_from_errno(errno);
  status_t result = Write_All(fd, Format_Record(signature, record));
  // The content must be on disk before the rename; otherwise a power cut could leave the final
  // name on an incomplete file.
  if (result == B_OK && fsync(fd) != 0) result = status_from_errno(errno);
  if (close(fd) != 0 && result == B_OK) result = status_from_errno(errno);
  if (result == B_OK && rename(temporary.c_str(), real.c_str()) != 0) result = status_from_errno(errno);
  if (result != B_OK) {
    unlink(temporary.c_str());
    return result;
  }
  Sync_Folder(folder);
  return B_OK;
}

std::vector<SignatureRecordFile> Read_Signature_Records() {
  std::vector<SignatureRecordFile> files;
  const std::string folder = Real(Store_Path(kSignatureRecords));
  DIR* dir = folder.empty() ? nullptr : opendir(folder.c_str());
  if (dir == nullptr) return files;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!Is_Signature_Record_Leaf(name)) continue;
    SignatureRecordFile file;
    file.leaf = std::string(kSignatureRecords) + "/" + name;
    // A record that cannot be read is still listed, with the reason in file.read, so the caller
    // can deal with it by its leaf.
    file.read = Read_Record_File(folder + "/" + name, file.leaf, &file.signature, &file.record);
    // Works the leaf out again from the signature inside, which finds a record that was renamed or
    // copied to another digest's name.
    if (file.read.Ok() && Signature_Record_Leaf(file.signature) != file.leaf) {
      file.read = Status::Corruption("the record " + file.leaf + " holds a signature of another digest");
    }
    files.push_back(std::move(file));
  }
  closedir(dir);
  return files;
}

status_t Set_Aside_Signature_Record(const std::string& leaf, std::string* moved_to) {
  const std::string folder = Store_Path(kLostAndFound);
  status_t result = create_directory(folder.c_str(), 0775);
  if (result != B_OK) return result;
  // "signatures/<digits>.json" becomes "signature-<digits>.json", and when that is taken
  // "signature-<digits>.json~1", then "~2" and so on.
  const std::string base = "signature-" + leaf.substr(leaf.rfind('/') + 1);
  for (int n = 0; n < 10000; ++n) {
    const std::string target = n == 0 ? base : base + "~" + std::to_string(n);
    const std::string real = Real(folder + "/" + target);
    struct stat st;
    // rename would silently replace an existing file, so a taken name is passed over. lstat counts
    // a dangling link as taken too.
    if (real.empty() || lstat(real.c_str(), &st) == 0) continue;
    if (rename(Real(Store_Path(leaf)).c_str(), real.c_str()) != 0) return status_from_errno(errno);
    *moved_to = std::string(kLostAndFound) + "/" + target;
    return B_OK;
  }
  // Reached when none of the 10000 names could be used; the record then stays where it was.
  return B_FILE_EXISTS;
}
