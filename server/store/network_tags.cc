#include "server/store/network_tags.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/errors.h"
#include "platform/volume.h"

namespace {

const char* const kFirstWord = "cogniflux-tags";
constexpr int kVersion = 1;
// Far more than any signature and lineage need: a lineage's JSON is bounded by its annotations (64 of 4 KiB,
// each byte written as at most six) and its curve (1000 points), well under 2 MiB.
constexpr size_t kMaxTagsSize = size_t(8) << 20;

}  // namespace

std::string Escape_Tag_Text(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b > ' ' && b <= '~' && b != '%') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

namespace {

int Hex_Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool Unescape_Tag_Text(const std::string& text, std::string* bytes) {
  bytes->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes->push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = Hex_Digit(text[i + 1]);
    const int low = Hex_Digit(text[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
    bytes->push_back(char(high * 16 + low));
    i += 2;
  }
  return true;
}

namespace {

bool Parse_Int64(const std::string& text, int64* value) {
  const char* end = text.data() + text.size();
  const auto [last, error] = std::from_chars(text.data(), end, *value);
  return error == std::errc() && last == end && !text.empty();
}

status_t Real_Path(const std::string& leaf, std::string* real) { return resolve_path(Store_Path(leaf).c_str(), real); }

}  // namespace

std::string Format_Tags(const NetworkTags& tags) {
  return std::string(kFirstWord) + " " + std::to_string(kVersion) + "\nsignature " + Escape_Tag_Text(tags.signature) +
         "\ncreated " + std::to_string(tags.created) + "\n" +
         (tags.lineage.Empty() ? std::string() : "lineage " + Lineage_Json(tags.lineage, /*with_curve=*/true) + "\n");
}

Status Parse_Tags(const std::string& whole_text, NetworkTags* tags, std::string* signature_read, bool with_lineage) {
  if (signature_read != nullptr) signature_read->clear();
  const size_t last_feed = whole_text.rfind('\n');
  std::istringstream lines(last_feed == std::string::npos ? std::string() : whole_text.substr(0, last_feed + 1));
  std::string line;
  int64 version = 0;
  const std::string first = std::string(kFirstWord) + " ";
  if (!std::getline(lines, line) || line.rfind(first, 0) != 0 || !Parse_Int64(line.substr(first.size()), &version) ||
      version < 1) {
    return Status::Corruption("the first line is not \"cogniflux-tags <version>\"");
  }
  bool have_signature = false, have_created = false;
  NetworkTags read;
  while (std::getline(lines, line)) {
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (key == "signature") {
      if (have_signature || space == std::string::npos || !Unescape_Tag_Text(value, &read.signature)) {
        if (signature_read != nullptr) signature_read->clear();
        return Status::Corruption("the signature is missing, repeated or badly escaped");
      }
      have_signature = true;
      if (signature_read != nullptr) *signature_read = read.signature;
    } else if (key == "created") {
      if (have_created || !Parse_Int64(value, &read.created)) {
        return Status::Corruption("the creation time is repeated or not a number");
      }
      have_created = true;
    } else if (key == "lineage" && with_lineage) {
      Parse_Lineage_Json(value, &read.lineage);  // left empty when it cannot be read
    }
  }
  if (!have_signature || !have_created) {
    return Status::Corruption(have_signature ? "there is no creation time" : "there is no signature");
  }
  *tags = read;
  return Status::OK();
}

status_t Write_Tags_File(const std::string& leaf, const NetworkTags& tags) {
  static std::atomic<uint64> counter{0};
  std::string target, temporary;
  status_t result = Real_Path(Tags_Leaf(leaf), &target);
  if (result == B_OK) {
    result = Real_Path(std::string(kSavingPrefix) + std::to_string(getpid()) + "-t" +
                           std::to_string(counter.fetch_add(1)),
                       &temporary);
  }
  if (result != B_OK) return result;
  // Plain system calls: a sidecar carries no attributes, and it is written inside the aging transaction,
  // where the kit refuses renames.
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
  if (fd < 0) return status_from_errno(errno);
  result = Write_All(fd, Format_Tags(tags));
  if (result == B_OK && fsync(fd) != 0) result = status_from_errno(errno);
  if (close(fd) != 0 && result == B_OK) result = status_from_errno(errno);
  if (result == B_OK && renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    result = errno == EEXIST ? B_FILE_EXISTS : status_from_errno(errno);
  }
  if (result != B_OK) {
    unlink(temporary.c_str());
    return result;
  }
  const std::string directory = target.substr(0, target.rfind('/'));
  const int dir_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return B_OK;
}

Status Read_Tags_File(const std::string& leaf, NetworkTags* tags, std::string* signature_read, bool with_lineage) {
  if (signature_read != nullptr) signature_read->clear();
  std::string real;
  status_t result = Real_Path(Tags_Leaf(leaf), &real);
  if (result != B_OK) return Status::IO_Error(strerror_status(result));
  const int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) return Status::Not_Found(strerror_status(B_ENTRY_NOT_FOUND));
  if (fd < 0) return Status::IO_Error(strerror_status(status_from_errno(errno)));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) result = status_from_errno(errno);
    if (got <= 0) break;
    text.append(buffer, size_t(got));
    if (text.size() > kMaxTagsSize) break;
  }
  close(fd);
  if (result != B_OK) return Status::IO_Error(strerror_status(result));
  if (text.size() > kMaxTagsSize) return Status::Corruption("it is far too long for tags");
  return Parse_Tags(text, tags, signature_read, with_lineage);
}

status_t Remove_Tags_File(const std::string& leaf) {
  std::string real;
  const status_t result = Real_Path(Tags_Leaf(leaf), &real);
  if (result != B_OK) return result;
  if (unlink(real.c_str()) != 0 && errno != ENOENT) return status_from_errno(errno);
  return B_OK;
}
