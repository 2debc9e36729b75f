#include "platform/catalogue_check.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "platform/catalogue.h"
#include "platform/errors.h"
#include "platform/volume.h"

namespace {

constexpr int kBusyTimeoutMs = 60000;
const char* const kCatalogueFile = "/.cogniflux/catalogue.sqlite3";
const char* const kCompanions[] = {"-wal", "-shm"};

// A root of "/" is taken as empty, because the constant already starts with a slash: "/" gives
// "/.cogniflux/catalogue.sqlite3" and not a path with two slashes.
status_t catalogue_path(std::string* path) {
  const BootVolume* volume = current_boot_volume();
  if (volume == nullptr) return B_NO_INIT;
  *path = (volume->root == "/" ? std::string() : volume->root) + kCatalogueFile;
  return B_OK;
}

// Extended codes keep the primary code in their low byte, so SQLITE_CORRUPT_INDEX (779) masks to
// 11, SQLITE_CORRUPT, and counts as damage too.
bool is_damage(int result_code) {
  const int primary = result_code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

status_t check_boot_catalogue(CatalogueState* state, std::string* problem) {
  std::string path;
  status_t status = catalogue_path(&path);
  if (status != B_OK) return status;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return status_from_errno(errno);
    *state = CatalogueState::kMissing;
    return B_OK;
  }
  sqlite3* db = nullptr;
  configure_sqlite();
  // Read-write, so that a journal left by a crash is replayed as any later use would replay it.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (db == nullptr) return B_NO_MEMORY;
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  std::string report;
  sqlite3_stmt* statement = nullptr;
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      const unsigned char* line = sqlite3_column_text(statement, 0);
      if (!report.empty()) report += "; ";
      report += line ? reinterpret_cast<const char*>(line) : "";
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  const std::string message = sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  sqlite3_close_v2(db);
  if (rc != SQLITE_OK && !is_damage(rc)) return status_from_sqlite(rc);
  if (rc == SQLITE_OK && report == "ok") {
    *state = CatalogueState::kSound;
    return B_OK;
  }
  *state = CatalogueState::kDamaged;
  if (problem != nullptr) *problem = rc == SQLITE_OK ? report : message;
  return B_OK;
}

void close_boot_catalogues() { Catalogue::CloseEveryThread(); }

status_t set_aside_boot_catalogue(std::string* moved_to) {
  std::string path;
  status_t status = catalogue_path(&path);
  if (status != B_OK) return status;
  char stamp[32];
  const time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  // A second damage within the same second gets a number after the stamp: nothing is ever replaced.
  for (int n = 0; n < 1000; ++n) {
    const std::string target = path + ".damaged-" + stamp + (n == 0 ? "" : "-" + std::to_string(n));
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      return status_from_errno(errno);
    }
    // The companions go with it under SQLite's own naming, so the set-aside copy opens with its journal.
    for (const char* companion : kCompanions) {
      renameat2(AT_FDCWD, (path + companion).c_str(), AT_FDCWD, (target + companion).c_str(), RENAME_NOREPLACE);
    }
    // This thread's catalogue goes on with the files it has open, now the ones set aside, and is closed
    // before the next use makes a new one, which would otherwise share the old one's journal names: closed
    // later, it would delete the new catalogue's journal by the name it opened its own under.
    Catalogue::CloseForThisThread();
    if (moved_to != nullptr) *moved_to = target;
    return B_OK;
  }
  return B_FILE_EXISTS;
}

status_t read_recorded_attribute(const char* directory, const char* name, std::map<std::string, std::string>* records) {
  records->clear();
  std::string path;
  status_t status = catalogue_path(&path);
  if (status != B_OK) return status;
  std::string prefix;
  if ((status = boot_relative_path(directory, &prefix)) != B_OK) return status;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? B_OK : status_from_errno(errno);
  configure_sqlite();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (db == nullptr) return B_NO_MEMORY;
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_stmt* statement = nullptr;
  // The paths below the directory are those from "<prefix>" up to, not including, "<prefix>" with its final
  // "/" raised to "0": a range of the unique index on the path.
  std::string end = prefix;
  if (!end.empty()) end.back() = char(end.back() + 1);
  if (rc == SQLITE_OK) {
    rc = sqlite3_prepare_v2(db,
                            "SELECT f.path, a.data FROM files AS f JOIN attributes AS a ON a.file = f.id"
                            " WHERE a.name = ?1 AND f.path >= ?2 AND (?3 = '' OR f.path < ?3)",
                            -1, &statement, nullptr);
  }
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(statement, 1, name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, prefix.data(), int(prefix.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 3, end.data(), int(end.size()), SQLITE_TRANSIENT);
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      const char* row_path = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      const std::string full(row_path ? row_path : "", size_t(sqlite3_column_bytes(statement, 0)));
      if (full.size() <= prefix.size() || full.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string leaf = full.substr(prefix.size());
      if (leaf.find('/') != std::string::npos) continue;
      const void* data = sqlite3_column_blob(statement, 1);
      const int size = sqlite3_column_bytes(statement, 1);
      (*records)[leaf] = data != nullptr ? std::string(static_cast<const char*>(data), size_t(size)) : std::string();
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  sqlite3_finalize(statement);
  sqlite3_close_v2(db);
  if (rc != SQLITE_OK) {
    records->clear();
    return status_from_sqlite(rc);
  }
  return B_OK;
}

status_t boot_catalogue_stamp(std::string* stamp) {
  std::string path;
  status_t status = catalogue_path(&path);
  if (status != B_OK) return status;
  std::string line;
  for (const char* ending : {"", "-wal"}) {
    struct stat st;
    const bool missing = stat((path + ending).c_str(), &st) != 0;
    if (missing && errno != ENOENT) return status_from_errno(errno);
    // An empty -wal is as good as none: the last connection to close deletes it.
    if (missing || (*ending != '\0' && st.st_size == 0)) {
      line += std::string(line.empty() ? "" : " ") + "none";
      continue;
    }
    line += (line.empty() ? "" : " ") + std::to_string(uint64(st.st_ino)) + " " + std::to_string(int64(st.st_size)) +
            " " + std::to_string(int64(st.st_mtim.tv_sec)) + "." + std::to_string(int64(st.st_mtim.tv_nsec));
  }
  *stamp = line;
  return B_OK;
}

status_t settle_boot_catalogue(std::string* stamp) {
  Catalogue* catalogue;
  status_t status = Catalogue::ForThisThread(&catalogue);
  if (status != B_OK) return status;
  status = catalogue->Checkpoint();
  if (status != B_OK) return status;
  return boot_catalogue_stamp(stamp);
}
