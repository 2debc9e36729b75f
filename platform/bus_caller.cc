/*
 * Finds out which sandbox, if any, a process runs in, from a key file at the top of that process's
 * own root directory. read_sandbox_app_id opens the root, then the file relative to it, reads the
 * text under a size limit and hands it to parse_sandbox_info, which picks the name and has
 * is_valid_app_id check it. On failure *app_id keeps its old value, so the status must be checked
 * before an empty id is read as the host.
 */
#include "platform/bus_caller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>

namespace {

constexpr const char* kSandboxInfoFile = ".flatpak-info";
constexpr size_t kMaxSandboxInfoBytes = 1 << 20;
constexpr long kFuseSuperMagic = 0x65735546;

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

void Say(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
}

// The descriptor is closed when it goes out of scope.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

bool is_valid_app_id(const std::string& app_id) {
  if (app_id.empty() || app_id.size() > 255) return false;
  int elements = 0;
  size_t start = 0;
  for (;;) {
    size_t end = app_id.find('.', start);
    std::string element = app_id.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (element.empty() || std::isdigit(static_cast<unsigned char>(element[0]))) return false;
    for (char c : element) {
      // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    }
    ++elements;
    if (end == std::string::npos) break;
    // With "org.app." start becomes 8, the length of the text, where substr still succeeds and
    // yields an empty element, so a trailing dot is refused.
    start = end + 1;
  }
  return elements >= 2;
}

status_t parse_sandbox_info(const std::string& text, std::string* app_id, std::string* why) {
  // A key file: "[Group]" lines, "key=value" lines, '#' comments. A runtime sandbox has [Runtime] and is
  // named there; an application's is named in [Application].
  std::string group;
  std::string application_name;
  std::string runtime_name;
  bool has_runtime = false;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    std::string line = Trim(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    // One past the end stops the loop after the last line; a text that ends in a newline gives one
    // more, empty line, which is skipped.
    at = end == std::string::npos ? text.size() + 1 : end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') {
        Say(why, "the sandbox file has a group line that is not closed: " + line);
        return B_BAD_VALUE;
      }
      // A lone "[" has already failed the check above, so the line has at least two characters and
      // size() - 2 cannot wrap; "[]" gives an empty group name.
      group = line.substr(1, line.size() - 2);
      if (group == "Runtime") has_runtime = true;
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      Say(why, "the sandbox file has a line that is neither a group nor a key: " + line);
      return B_BAD_VALUE;
    }
    if (Trim(line.substr(0, equals)) != "name") continue;
    std::string value = Trim(line.substr(equals + 1));
    // The first non-empty name in a group wins; later ones are ignored.
    if (group == "Application" && application_name.empty()) application_name = value;
    if (group == "Runtime" && runtime_name.empty()) runtime_name = value;
  }
  // A [Runtime] group decides wherever it stands in the file: without a name in it the result is
  // an error, even if [Application] has one.
  const std::string& name = has_runtime ? runtime_name : application_name;
  const char* where = has_runtime ? "[Runtime]" : "[Application]";
  if (name.empty()) {
    Say(why, std::string("the sandbox file names no application in ") + where);
    return B_BAD_VALUE;
  }
  if (!is_valid_app_id(name)) {
    Say(why, "the sandbox file names \"" + name + "\", which is not a valid application id");
    return B_BAD_VALUE;
  }
  *app_id = name;
  return B_OK;
}

status_t read_sandbox_app_id(pid_t pid, std::string* app_id, std::string* why) {
  if (pid <= 0) {
    Say(why, "no process id");
    return B_BAD_TEAM_ID;
  }
  const std::string root_path = "/proc/" + std::to_string(pid) + "/root";
  Fd root{open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (root.fd < 0) {
    // Saved before statfs can overwrite it.
    const int error = errno;
    if (error == EACCES) {
      // A root on a FUSE file system (a toolbox container) may refuse us; no sandbox has such a root.
      struct statfs fs {};
      if (statfs(root_path.c_str(), &fs) == 0 && fs.f_type == kFuseSuperMagic) {
        app_id->clear();
        return B_OK;
      }
      Say(why, "the root of process " + std::to_string(pid) + " cannot be opened");
      return B_PERMISSION_DENIED;
    }
    Say(why, "process " + std::to_string(pid) + " is gone");
    return B_BAD_TEAM_ID;
  }
  // O_NOFOLLOW makes a symbolic link fail here, and O_NONBLOCK keeps a FIFO from blocking the
  // open, so that fstat gets to refuse it.
  Fd info{openat(root.fd, kSandboxInfoFile, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK)};
  if (info.fd < 0) {
    // Only a missing file means the host; other failures must not be mistaken for it.
    if (errno == ENOENT) {
      app_id->clear();
      return B_OK;
    }
    Say(why, "the sandbox file of process " + std::to_string(pid) + " cannot be opened");
    return B_BAD_VALUE;
  }
  struct stat st {};
  if (fstat(info.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxSandboxInfoBytes) {
    Say(why, "the sandbox file of process " + std::to_string(pid) + " is not a plain file of at most 1 MiB");
    return B_BAD_VALUE;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(info.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Say(why, "the sandbox file of process " + std::to_string(pid) + " cannot be read");
      return B_BAD_VALUE;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
    // The file can grow after fstat, so the limit is applied again to what was really read; text
    // passes it by at most one buffer before the loop gives up.
    if (text.size() > kMaxSandboxInfoBytes) {
      Say(why, "the sandbox file of process " + std::to_string(pid) + " is larger than 1 MiB");
      return B_BAD_VALUE;
    }
  }
  return parse_sandbox_info(text, app_id, why);
}
