/*
 * Stores file attributes and a register of named indexes in an SQLite database under the boot
 * volume's root, with one connection per thread. File rows are found by path and also record
 * device, inode, birth time and generation, so that a row left by an earlier file at the same path
 * can be told apart and dropped. Changes to attributes, paths and indexes run inside a WriteScope,
 * which is a transaction of its own or a savepoint in the thread's longer one. Removing or
 * renaming a file runs the disk action together with the row change, and a removal asked for
 * inside a transaction waits until its commit. Nearly all SQL goes through one cache of prepared
 * statements, so a statement has to be finished with before the next one is prepared.
 */
#include "platform/catalogue.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/boot_volume.h"
#include "platform/errors.h"

namespace {

// How long a statement waits for another connection's lock before SQLITE_BUSY comes back.
// UseWriteAheadLog applies the same limit in its own loop.
constexpr int kBusyTimeoutMs = 60000;
constexpr int kCheckpointWaitMs = 1000;
// Compared with the database's user_version. SQLite gives a new database 0 there, so 0 stands for
// "no schema yet" and cannot be used as a version.
constexpr int kSchemaVersion = 1;
constexpr size_t kMaxCachedStatements = 64;
constexpr const char* kCatalogueDir = "/.cogniflux";
constexpr const char* kCatalogueFile = "/.cogniflux/catalogue.sqlite3";

// file_from_row reads these by position, 0 to 6, and queries that append columns read theirs from
// 7 on. A column added here moves all of those numbers.
constexpr const char* kFileColumns = "f.id, f.path, f.dev, f.ino, f.birth_sec, f.birth_nsec, f.generation";

// The schema; see docs/store-catalogue.md.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS files("
    " id INTEGER PRIMARY KEY,"
    " path TEXT NOT NULL UNIQUE,"
    " dev INTEGER NOT NULL,"
    " ino INTEGER NOT NULL,"
    " birth_sec INTEGER,"
    " birth_nsec INTEGER,"
    " generation INTEGER);"
    "CREATE TABLE IF NOT EXISTS attributes("
    " file INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " value,"
    " PRIMARY KEY(file, name)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS attributes_by_value ON attributes(name, type, value);"
    "CREATE INDEX IF NOT EXISTS files_by_inode ON files(dev, ino);"
    "CREATE TABLE IF NOT EXISTS indexes("
    " name TEXT PRIMARY KEY,"
    " type INTEGER NOT NULL,"
    " flags INTEGER NOT NULL) WITHOUT ROWID;";

// Fills all but the generation, which statx does not report; read_generation adds that from an
// open descriptor.
FileIdentity identity_from_statx(const struct statx& st) {
  FileIdentity id;
  id.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  id.inode = st.stx_ino;
  // Asking for STATX_BTIME is no promise: the returned mask says whether the file system supplied
  // a birth time.
  id.has_birth = (st.stx_mask & STATX_BTIME) != 0;
  if (id.has_birth) {
    id.birth_sec = st.stx_btime.tv_sec;
    id.birth_nsec = st.stx_btime.tv_nsec;
  }
  return id;
}

// ASCII case folding of a byte string, for case-insensitive string comparisons: cf_fold(x) -> BLOB.
void fold_function(sqlite3_context* context, int, sqlite3_value** args) {
  // NULL stays NULL, so a comparison with the folded value is unknown, as it would be without
  // folding.
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const unsigned char* bytes = static_cast<const unsigned char*>(sqlite3_value_blob(args[0]));
  int size = sqlite3_value_bytes(args[0]);
  std::string folded(bytes ? reinterpret_cast<const char*>(bytes) : "", bytes ? size_t(size) : 0);
  for (char& c : folded) {
    // Only the bytes A to Z change, so "AbC" becomes "abc". The bytes of multi-byte UTF-8
    // characters are all 0x80 or above and pass through untouched.
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  // SQLITE_TRANSIENT makes SQLite take a copy, which it needs because folded is gone when this
  // function returns.
  sqlite3_result_blob(context, folded.data(), int(folded.size()), SQLITE_TRANSIENT);
}

// The typed form of an attribute's value, kept in attributes.value for queries.
void bind_typed_value(sqlite3_stmt* statement, int index, uint32 type, const void* data, size_t size) {
  // A number is typed only when its size fits: an int32 attribute of 3 bytes falls through to the
  // NULL at the end, while its raw bytes are still kept in the data column. memcpy is used because
  // data need not be aligned.
  if (type == B_INT32_TYPE && size == 4) {
    int32 v;
    std::memcpy(&v, data, 4);
    sqlite3_bind_int64(statement, index, v);
  } else if (type == B_INT64_TYPE && size == 8) {
    int64 v;
    std::memcpy(&v, data, 8);
    sqlite3_bind_int64(statement, index, v);
  } else if (type == B_DOUBLE_TYPE && size == 8) {
    double v;
    std::memcpy(&v, data, 8);
    sqlite3_bind_double(statement, index, v);
  } else if (type == B_FLOAT_TYPE && size == 4) {
    float v;
    std::memcpy(&v, data, 4);
    sqlite3_bind_double(statement, index, v);
  } else if (type == B_STRING_TYPE) {
    const char* text = static_cast<const char*>(data);
    // The text ends at the first NUL, so the four bytes "abc\0" and the three bytes "abc" get the
    // same value and compare equal. The data column still keeps all four.
    size_t length = size == 0 ? 0 : strnlen(text, size);
    // Bound as a blob, the type cf_fold also returns. SQLite never treats a TEXT and a BLOB as
    // equal, so a string compared with this column has to be bound as a blob too. The "" stands in
    // for a null pointer, which would bind NULL instead of an empty value.
    sqlite3_bind_blob(statement, index, size == 0 ? "" : text, int(length), SQLITE_TRANSIENT);
  } else {
    // With a NULL value the attribute can still be read by name, but no equality or range
    // comparison on the value is true for it.
    sqlite3_bind_null(statement, index);
  }
}

// The length is passed, so a NUL inside does not cut the text, and SQLite copies it, so callers
// may pass a temporary such as path + "/".
void bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
}

// Binds device, inode, birth_sec, birth_nsec and generation to five parameters from `first` on.
void bind_identity(sqlite3_stmt* statement, int first, const FileIdentity& file) {
  // SQLite integers are signed 64-bit. An inode with the top bit set is stored as a negative
  // number, and file_from_row's cast back restores the same bits.
  sqlite3_bind_int64(statement, first, int64(file.device));
  sqlite3_bind_int64(statement, first + 1, int64(file.inode));
  if (file.has_birth) {
    sqlite3_bind_int64(statement, first + 2, file.birth_sec);
    sqlite3_bind_int64(statement, first + 3, file.birth_nsec);
  } else {
    sqlite3_bind_null(statement, first + 2);
    sqlite3_bind_null(statement, first + 3);
  }
  if (file.has_generation)
    sqlite3_bind_int64(statement, first + 4, file.generation);
  else
    sqlite3_bind_null(statement, first + 4);
}

// Expects a statement standing on a row whose first seven columns are kFileColumns. All is copied
// out, so the result outlives the statement's reset.
CatalogueFile file_from_row(sqlite3_stmt* statement) {
  CatalogueFile file;
  file.id = sqlite3_column_int64(statement, 0);
  const char* path = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
  // The byte count is asked for after the text, so that it is the length of the UTF-8 form just
  // fetched.
  file.path.assign(path ? path : "", size_t(sqlite3_column_bytes(statement, 1)));
  file.identity.device = dev_t(sqlite3_column_int64(statement, 2));
  file.identity.inode = ino_t(sqlite3_column_int64(statement, 3));
  // The NULL test alone tells whether a birth time was recorded: reading a NULL column as an
  // integer gives 0, which is also a possible time.
  file.identity.has_birth = sqlite3_column_type(statement, 4) != SQLITE_NULL;
  file.identity.birth_sec = sqlite3_column_int64(statement, 4);
  file.identity.birth_nsec = sqlite3_column_int64(statement, 5);
  file.identity.has_generation = sqlite3_column_type(statement, 6) != SQLITE_NULL;
  file.identity.generation = uint32(sqlite3_column_int64(statement, 6));
  return file;
}

// Owns the thread's connection. It is destroyed when the thread ends, and that closes the
// catalogue through its destructor.
struct ThreadCatalogue {
  std::unique_ptr<Catalogue> catalogue;
};
thread_local ThreadCatalogue this_thread_catalogue;

}  // namespace

// sqlite3_config works only before SQLite is initialized, which opening a database does, so Open
// calls this first. Without memory statistics, SQLite need not take a process-wide lock for them
// at each allocation.
void configure_sqlite() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// Birth time and generation count only when both sides have them. With the same device and inode
// 7, generations 3 and 4 mean a reused inode and give false, but generation 3 against an unknown
// one gives true.
bool same_file(const FileIdentity& recorded, const FileIdentity& now) {
  if (recorded.device != now.device || recorded.inode != now.inode) return false;
  if (recorded.has_birth && now.has_birth &&
      (recorded.birth_sec != now.birth_sec || recorded.birth_nsec != now.birth_nsec))
    return false;
  return !(recorded.has_generation && now.has_generation && recorded.generation != now.generation);
}

// When the file system does not answer the request, the identity is left as it was, and same_file
// then decides without a generation.
void read_generation(int fd, FileIdentity* id) {
  long generation = 0;  // the kernel stores an int there
  if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
    id->has_generation = true;
    id->generation = uint32(generation);
  }
}

status_t identity_of_fd(int fd, FileIdentity* identity, bool with_generation) {
  struct statx st;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_NLINK | STATX_BTIME, &st) != 0)
    return errno == EBADF ? B_FILE_ERROR : status_from_errno(errno);
  // A file that is open but has lost its last name has no path that a row could belong to.
  if (st.stx_nlink == 0) return B_ENTRY_NOT_FOUND;
  *identity = identity_from_statx(st);
  if (with_generation) read_generation(fd, identity);
  return B_OK;
}

status_t identity_at(int directory, const std::string& relative, bool with_generation, FileIdentity* identity) {
  // Identity and generation are read from one descriptor, so they belong to the same file even if
  // the name is replaced meanwhile. O_NONBLOCK keeps the open from waiting on a FIFO with no
  // writer, and O_NOCTTY keeps a terminal from becoming the controlling one.
  if (with_generation) {
    // Opened without following a final link; what cannot be opened so is looked at by name below.
    const int fd = openat(directory, relative.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      struct statx st;
      const int looked = statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &st);
      // Saved at once, because the ioctl and close below may overwrite errno.
      const int error = errno;
      if (looked == 0) {
        *identity = identity_from_statx(st);
        // Other kinds are skipped, since a device would hand the ioctl to its own driver.
        if (S_ISREG(st.stx_mode) || S_ISDIR(st.stx_mode)) read_generation(fd, identity);
      }
      close(fd);
      return looked == 0 ? B_OK : status_from_errno(error);
    }
    // A missing name is final. Other failures, such as ELOOP for a symbolic link or EACCES for an
    // unreadable file, can still be answered by name, only without a generation.
    if (errno == ENOENT || errno == ENOTDIR) return status_from_errno(errno);
  }
  struct statx st;
  if (statx(directory, relative.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0)
    return status_from_errno(errno);
  *identity = identity_from_statx(st);
  return B_OK;
}

// Looks by name first and opens only regular files and directories, so a device or FIFO found
// there is not opened for its generation. If the open fails, the result is still B_OK, without a
// generation.
status_t identity_of_path(const std::string& path, FileIdentity* identity) {
  struct statx st;
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0)
    return status_from_errno(errno);
  *identity = identity_from_statx(st);
  if (S_ISREG(st.stx_mode) || S_ISDIR(st.stx_mode)) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      // Only if it is still the file that was looked at.
      struct statx again;
      // The name may have been given to another file between the two looks. Without this test the
      // identity could join one file's inode to another's generation.
      if (statx(fd, "", AT_EMPTY_PATH, STATX_INO, &again) == 0 && again.stx_ino == st.stx_ino)
        read_generation(fd, identity);
      close(fd);
    }
  }
  return B_OK;
}

// A cached prepared statement, reset and unbound when the object goes.
class Catalogue::Statement {
 public:
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
  ~Statement() {
    if (statement_) {
      // Reset ends the read that a half-stepped statement keeps open. Bindings survive a reset, so
      // they are cleared separately, or the next user of the cached statement would inherit them.
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
  }
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

// One write of the catalogue: its own BEGIN IMMEDIATE ... COMMIT, or a SAVEPOINT inside the thread's
// BAttributeTransaction. Rolled back unless Commit() succeeded.
class Catalogue::WriteScope {
 public:
  explicit WriteScope(Catalogue* catalogue) : catalogue_(catalogue) {
    // A snapshot is itself an open BEGIN, and SQLite accepts no second BEGIN inside it.
    if (catalogue_->in_snapshot_) {
      status_ = B_NOT_ALLOWED;
      return;
    }
    if (catalogue_->in_transaction_) {
      // Autocommit being on means that SQLite has already rolled the transaction back by itself,
      // as it may after a full disk or an I/O error. A SAVEPOINT would then start a new
      // transaction and its RELEASE would commit it, saving only the later part of the caller's
      // work.
      if (catalogue_->transaction_lost_ || sqlite3_get_autocommit(catalogue_->db_)) {
        catalogue_->transaction_lost_ = true;
        status_ = B_CATALOGUE_ERROR;
        return;
      }
      nested_ = true;
      status_ = catalogue_->Exec("SAVEPOINT attribute_write");
    } else {
      // IMMEDIATE takes the write lock now, where the busy timeout can wait for it. A plain BEGIN
      // that reads first and writes later can fail with SQLITE_BUSY without waiting, if another
      // connection committed in between.
      status_ = catalogue_->Exec("BEGIN IMMEDIATE");
    }
    open_ = status_ == B_OK;
  }
  ~WriteScope() {
    if (!open_) return;
    if (nested_) {
      if (!sqlite3_get_autocommit(catalogue_->db_)) {
        // ROLLBACK TO undoes the changes but leaves the savepoint on the stack; the RELEASE takes
        // it off.
        catalogue_->Exec("ROLLBACK TO attribute_write");
        catalogue_->Exec("RELEASE attribute_write");
      } else {
        // The whole outer transaction is gone, not just this write, so later writes are refused
        // and CommitTransaction reports the loss.
        catalogue_->transaction_lost_ = true;
      }
    } else if (!sqlite3_get_autocommit(catalogue_->db_)) {
      catalogue_->Exec("ROLLBACK");
    }
  }
  status_t status() const { return status_; }
  // On failure open_ stays true, and the destructor rolls back what is still there. A nested
  // commit only merges into the outer transaction and makes nothing durable yet.
  status_t Commit() {
    status_t status = catalogue_->Exec(nested_ ? "RELEASE attribute_write" : "COMMIT");
    if (status == B_OK) open_ = false;
    return status;
  }

 private:
  Catalogue* catalogue_;
  bool nested_ = false;
  bool open_ = false;
  status_t status_ = B_NO_INIT;
};

// Gives the thread's open catalogue, or opens a new one when there is none, when the boot volume's
// generation has changed, or after CloseEveryThread. The thread keeps ownership: the pointer holds
// until the catalogue is replaced or closed.
status_t Catalogue::ForThisThread(Catalogue** catalogue) {
  const BootVolume* volume = current_boot_volume();
  if (volume == nullptr) return B_NO_INIT;
  std::unique_ptr<Catalogue>& mine = this_thread_catalogue.catalogue;
  if (mine && mine->generation_ == volume->generation && !mine->closed_) {
    *catalogue = mine.get();
    return B_OK;
  }
  if (mine && mine->in_transaction_) return B_NOT_ALLOWED;  // the root changed under a live transaction
  // The old connection goes before the new one opens. If opening fails, the thread is left without
  // a catalogue and the next call tries again.
  mine.reset();
  std::unique_ptr<Catalogue> fresh(new Catalogue(volume->root, volume->device, volume->generation));
  status_t status = fresh->Open();
  if (status != B_OK) return status;
  mine = std::move(fresh);
  *catalogue = mine.get();
  return B_OK;
}

void Catalogue::CloseForThisThread() { this_thread_catalogue.catalogue.reset(); }

namespace {
std::atomic<uint64> g_openings{0};  // numbers each Catalogue object, so that marks of two openings differ
std::atomic<uint64> g_commits{0};   // every commit of every connection of this process

int count_commit(void*) {
  // The hook runs before the commit is finished, so the count also rises for a commit that then
  // fails.
  g_commits.fetch_add(1);
  return 0;  // the commit goes ahead
}
}  // namespace

uint64 Catalogue::Commits_Of_This_Process() { return g_commits.load(); }

namespace {

// Every Catalogue of the process, for CloseEveryThread. Never destroyed: a thread still running when the
// process's static objects go (a worker ending after main returned) closes its catalogue at its own end.
struct OpenCatalogues {
  std::mutex mutex;
  std::vector<Catalogue*> all;
};
OpenCatalogues& Open_Catalogues() {
  // A static inside the function is built once, on first use, even when several threads arrive
  // together.
  static OpenCatalogues* const open = new OpenCatalogues;
  return *open;
}

}  // namespace

// Only registers the object; Open must succeed before it is used. CloseEveryThread can therefore
// meet one whose db_ is still null, and checks for that.
Catalogue::Catalogue(std::string root, dev_t device, uint64 generation)
    : root_(std::move(root)), device_(device), generation_(generation), opening_(++g_openings) {
  OpenCatalogues& open = Open_Catalogues();
  const std::lock_guard<std::mutex> lock(open.mutex);
  open.all.push_back(this);
}

// The lock is held through the whole teardown, so CloseEveryThread cannot close the same
// connection at the same time. If it already has, db_ is null and the statement cache empty, and
// nothing is closed twice.
Catalogue::~Catalogue() {
  OpenCatalogues& open = Open_Catalogues();
  const std::lock_guard<std::mutex> lock(open.mutex);
  open.all.erase(std::find(open.all.begin(), open.all.end(), this));
  // Has to come before the statements are finalized, because the rollback runs through the
  // statement cache and the open connection.
  if (in_transaction_) RollbackTransaction();
  // Finalized before the close: sqlite3_close_v2 keeps a connection alive for as long as it has
  // unfinalized statements.
  for (auto& entry : statements_) sqlite3_finalize(entry.second);
  statements_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Catalogue::CloseEveryThread() {
  // Done before taking the lock, since the destructor takes the same mutex, which is not
  // recursive.
  CloseForThisThread();
  OpenCatalogues& open = Open_Catalogues();
  const std::lock_guard<std::mutex> lock(open.mutex);
  for (Catalogue* catalogue : open.all) {
    // No thread is inside a call of the kit: none is in a transaction or a snapshot of it.
    for (auto& entry : catalogue->statements_) sqlite3_finalize(entry.second);
    catalogue->statements_.clear();
    if (catalogue->db_) sqlite3_close_v2(catalogue->db_);
    catalogue->db_ = nullptr;
    // The object stays in the list and still belongs to its thread, which replaces it on its next
    // ForThisThread.
    catalogue->closed_ = true;
  }
}

status_t Catalogue::Status(int result_code) const {
  // Extended codes carry the primary one in the low byte: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff is 10, SQLITE_IOERR.
  int primary = result_code & 0xff;
  if (db_ && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)) {
    // For these two codes the system's own error says more, for instance that the disk is full or
    // read-only. It belongs to the connection's latest failure, so Status has to be called before
    // further work on db_.
    int system_error = sqlite3_system_errno(db_);
    if (system_error == EACCES || system_error == EPERM || system_error == EROFS || system_error == ENOSPC ||
        system_error == EDQUOT)
      return status_from_errno(system_error);
  }
  return status_from_sqlite(result_code);
}

status_t Catalogue::Open() {
  // For the root "/" the base is empty, which gives "/.cogniflux" and not "//.cogniflux".
  std::string base = root_ == "/" ? std::string() : root_;
  std::string directory = base + kCatalogueDir;
  // An existing directory is the usual case, and also what a thread sees that loses the race to
  // create it. Mode 0700 keeps other users out of a new one.
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return status_from_errno(errno);
  std::string path = base + kCatalogueFile;
  configure_sqlite();
  // NOMUTEX leaves out SQLite's own locking, so the connection must never be used by two threads
  // at once. NOFOLLOW refuses a path that goes through a symbolic link.
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    status_t status = Status(rc);
    // SQLite usually hands back a connection even when opening fails, and the destructor closes
    // it. A null one means there was no memory for it.
    if (db_ == nullptr) return B_NO_MEMORY;
    return status;
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  sqlite3_commit_hook(db_, count_commit, nullptr);
  rc = sqlite3_create_function(db_, "cf_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                               fold_function, nullptr, nullptr);
  if (rc != SQLITE_OK) return Status(rc);
  // Untrusted file contents must not be able to run anything: no triggers or views from the file's
  // schema beyond ours, no extensions.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  // SQLite leaves foreign keys off by default, for each connection anew. Without this the ON
  // DELETE CASCADE would not run, and deleting a file's row would leave its attributes behind.
  status_t status = Exec("PRAGMA foreign_keys = ON");
  if (status != B_OK) return status;
  return MakeSchema();
}

status_t Catalogue::UseWriteAheadLog() {
  sqlite3_stmt* statement = nullptr;
  status_t status = Prepare("PRAGMA journal_mode = WAL", &statement);
  if (status != B_OK) return status;
  // Switching a new catalogue to WAL takes its exclusive lock, and SQLite answers SQLITE_BUSY at once,
  // without the busy handler, while another connection (another thread opening the same new catalogue)
  // holds a lock: wait as the busy timeout would.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    Statement s(statement);
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      const char* mode = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      return mode != nullptr && strcmp(mode, "wal") == 0 ? B_OK : B_CATALOGUE_ERROR;
    }
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return Status(rc);
    // Reset before the sleep, so that the waiting statement holds no lock meanwhile; the guard
    // would do it only after the sleep.
    sqlite3_reset(statement);
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms each, until the deadline.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Chooses the journal mode and sync level, then creates the tables when the version is 0. The
// journal mode comes first because SQLite cannot switch to WAL inside a transaction.
status_t Catalogue::MakeSchema() {
  status_t status = UseWriteAheadLog();
  if (status != B_OK) return status;
  sqlite3_stmt* statement = nullptr;
  status = Exec("PRAGMA synchronous = FULL");
  if (status != B_OK) return status;

  status = Prepare("PRAGMA user_version", &statement);
  if (status != B_OK) return status;
  int version;
  {
    // The inner block resets the version query before BEGIN IMMEDIATE, so no read of this
    // connection is left open across it.
    Statement s(statement);
    int rc = sqlite3_step(statement);
    if (rc != SQLITE_ROW) return Status(rc);
    version = sqlite3_column_int(statement, 0);
  }
  if (version == kSchemaVersion) return AddInodeIndex();
  if (version != 0) return B_CATALOGUE_ERROR;  // a layout this build does not know

  // Two threads may both have read version 0. The second waits here for the first, and then its
  // CREATE ... IF NOT EXISTS statements change nothing and it writes the same version.
  status = Exec("BEGIN IMMEDIATE");
  if (status != B_OK) return status;
  char* message = nullptr;
  // sqlite3_exec runs the whole list of statements, while Exec would compile only the first.
  int rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc == SQLITE_OK) {
    // The version is a constant of ours, not outside data.
    static_assert(kSchemaVersion == 1, "write the new version below");
    // Set in the same transaction as the tables, so a half-made schema is never seen with version
    // 1.
    rc = sqlite3_exec(db_, "PRAGMA user_version = 1", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    // Taken before the ROLLBACK, which would replace the connection's error information.
    status = Status(rc);
    Exec("ROLLBACK");
    return status;
  }
  status = Exec("COMMIT");
  if (status != B_OK) Exec("ROLLBACK");
  return status;
}

// Gives the inode index to a version 1 catalogue made without it. Looking first spares the usual
// open a write lock.
status_t Catalogue::AddInodeIndex() {
  sqlite3_stmt* statement = nullptr;
  status_t status = Prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'files_by_inode'", &statement);
  if (status != B_OK) return status;
  {
    Statement s(statement);
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) return B_OK;
    if (rc != SQLITE_DONE) return Status(rc);
  }
  // A catalogue that cannot be written (a read-only data directory) is used without it: finding a file's row
  // by its inode then reads the whole table, as slow but as right.
  Exec("CREATE INDEX IF NOT EXISTS files_by_inode ON files(dev, ino)");
  return B_OK;
}

// Statements are cached by their text, so values belong in parameters: written into the SQL, each
// would take up a place. The cache keeps ownership, and the caller wraps the result in a
// Statement. Two uses of the same text at once would share one cursor, so the first has to end
// before the second begins.
status_t Catalogue::Prepare(const std::string& sql, sqlite3_stmt** statement) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) {
    *statement = found->second;
    return B_OK;
  }
  // A full cache is emptied at once, which leaves every statement handed out earlier dangling.
  // That is why callers close the Statement's block before they call anything that may prepare
  // another.
  if (statements_.size() >= kMaxCachedStatements) {
    for (auto& entry : statements_) sqlite3_finalize(entry.second);
    statements_.clear();
  }
  sqlite3_stmt* prepared = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &prepared, nullptr);
  if (rc != SQLITE_OK) return Status(rc);
  // SQLite reports success with no statement for text that is empty or only a comment.
  if (prepared == nullptr) return B_BAD_VALUE;
  statements_.emplace(sql, prepared);
  *statement = prepared;
  return B_OK;
}

// Two equal marks mean that no row was changed between them. data_version moves when another
// connection commits, total_changes when this one changes rows, and opening_ tells connections
// apart, since both counters have meaning only within one.
status_t Catalogue::Mark(uint64 marks[3]) {
  sqlite3_stmt* statement = nullptr;
  status_t status = Prepare("PRAGMA data_version", &statement);
  if (status != B_OK) return status;
  Statement s(statement);
  const int rc = sqlite3_step(statement);
  if (rc != SQLITE_ROW) return Status(rc);
  marks[0] = opening_;
  marks[1] = uint64(sqlite3_column_int64(statement, 0));
  marks[2] = uint64(sqlite3_total_changes64(db_));
  return B_OK;
}

status_t Catalogue::Exec(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  status_t status = Prepare(sql, &statement);
  if (status != B_OK) return status;
  Statement s(statement);
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE ? B_OK : Status(rc);
}

// Runs one statement that returns no rows, calling bind once before it. The count covers only rows
// that the statement changed itself, not attributes removed by a cascade.
status_t Catalogue::Change(const char* sql, const std::function<void(sqlite3_stmt*)>& bind, int* changes) {
  sqlite3_stmt* statement = nullptr;
  status_t status = Prepare(sql, &statement);
  if (status != B_OK) return status;
  Statement s(statement);
  bind(statement);
  int rc = sqlite3_step(statement);
  if (rc != SQLITE_DONE) return Status(rc);
  if (changes) *changes = sqlite3_changes(db_);
  return B_OK;
}

// B_OK with *id 0 means that there is no row for this file. A row of another file at the path is
// dropped on the way, which frees the unique path for an INSERT by the caller; inside a snapshot
// it stays.
status_t Catalogue::FindFile(const std::string& path, const FileIdentity& file, int64* id) {
  *id = 0;
  sqlite3_stmt* statement = nullptr;
  std::string sql = std::string("SELECT ") + kFileColumns + " FROM files AS f WHERE f.path = ?1";
  status_t status = Prepare(sql, &statement);
  if (status != B_OK) return status;
  CatalogueFile found;
  {
    // The block ends the guard before DropStale prepares its own statement, and found is a copy
    // that outlives the reset.
    Statement s(statement);
    bind_text(statement, 1, path);
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return B_OK;
    if (rc != SQLITE_ROW) return Status(rc);
    found = file_from_row(statement);
  }
  if (same_file(found.identity, file)) {
    *id = found.id;
    return B_OK;
  }
  DropStale(found);
  return B_OK;
}

// Gives one row for each recorded path of the inode, so hard links may give several. The LEFT JOIN
// also keeps files without the named attribute. Only device and inode are matched; a caller has to
// use same_file to rule out a reused inode.
status_t Catalogue::RowsOfInode(const FileIdentity& file, const std::string& name, std::vector<InodeRow>* rows) {
  sqlite3_stmt* statement = nullptr;
  status_t status = Prepare(std::string("SELECT ") + kFileColumns +
                                ", a.type, a.data FROM files AS f LEFT JOIN attributes AS a"
                                " ON a.file = f.id AND a.name = ?3 WHERE f.dev = ?1 AND f.ino = ?2",
                            &statement);
  if (status != B_OK) return status;
  Statement s(statement);
  sqlite3_bind_int64(statement, 1, int64(file.device));
  sqlite3_bind_int64(statement, 2, int64(file.inode));
  bind_text(statement, 3, name);
  rows->clear();
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    InodeRow row;
    row.file = file_from_row(statement);
    // type is NOT NULL in the table, so a NULL here can only mean that the join found no
    // attribute.
    row.has_attribute = sqlite3_column_type(statement, 7) != SQLITE_NULL;
    if (row.has_attribute) {
      row.type = uint32(sqlite3_column_int64(statement, 7));
      const void* bytes = sqlite3_column_blob(statement, 8);
      // SQLite returns a null pointer for an empty blob, which is taken as an attribute of size 0.
      const size_t size = bytes ? size_t(sqlite3_column_bytes(statement, 8)) : 0;
      row.data.assign(bytes ? static_cast<const char*>(bytes) : "", size);
    }
    rows->push_back(std::move(row));
  }
  // An error midway leaves no partial list that could pass for a complete one.
  if (rc != SQLITE_DONE) rows->clear();
  return rc == SQLITE_DONE ? B_OK : Status(rc);
}

// Copies the write-ahead log into the database file and cuts the log to nothing. It is refused
// while this connection has a transaction open, which would itself stand in the way.
status_t Catalogue::Checkpoint() {
  if (in_transaction_ || in_snapshot_) return B_NOT_ALLOWED;
  sqlite3_stmt* statement = nullptr;
  status_t status = Prepare("PRAGMA wal_checkpoint(TRUNCATE)", &statement);
  if (status != B_OK) return status;
  Statement s(statement);
  // A stop does not wait long for another program's readers: the catalogue is then not vouched for.
  sqlite3_busy_timeout(db_, kCheckpointWaitMs);
  const int rc = sqlite3_step(statement);
  // Busy can show in two ways: as an error code, or as a normal row whose first column is 1.
  const bool busy = (rc & 0xff) == SQLITE_BUSY || (rc == SQLITE_ROW && sqlite3_column_int(statement, 0) != 0);
  // Restored before any return, since every later statement of this connection relies on the long
  // wait.
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (busy) return B_BUSY;
  return rc == SQLITE_ROW ? B_OK : Status(rc);
}

// *began is true only for the call that opened the snapshot, and only that caller should end it.
// Inside a transaction or another snapshot nothing is opened, and the reads already share one
// view.
status_t Catalogue::BeginSnapshot(bool* began) {
  *began = false;
  if (in_transaction_ || in_snapshot_) return B_OK;
  // A plain BEGIN takes no lock: the view is fixed by the first read after it, and later reads see
  // that same state.
  const status_t status = Exec("BEGIN");
  if (status != B_OK) return status;
  in_snapshot_ = true;
  // Cleared here and again at the end, so that nothing located outside a snapshot is carried into
  // it, or out of it.
  located_ = CatalogueFile();
  *began = true;
  return B_OK;
}

void Catalogue::EndSnapshot() {
  if (!in_snapshot_) return;
  in_snapshot_ = false;
  located_ = CatalogueFile();
  // Only reads were done, so COMMIT just lets go of the view. It is skipped when SQLite has
  // already ended the transaction.
  if (!sqlite3_get_autocommit(db_)) Exec("COMMIT");
}

void Catalogue::DropStale(const CatalogueFile& file) {
  // Best effort: a stale row is harmless, it is checked again whenever it is met.
  if (in_snapshot_) return;
  // The whole identity is compared, so a row that another connection has renewed since it was read
  // is left alone. IS matches NULL with NULL; with = a row lacking a birth time or generation
  // would never be deleted. Its attributes go by the cascade.
  Change("DELETE FROM files WHERE id = ?1 AND path = ?2 AND dev = ?3 AND ino = ?4"
         " AND birth_sec IS ?5 AND birth_nsec IS ?6 AND generation IS ?7",
         [&](sqlite3_stmt* statement) {
           sqlite3_bind_int64(statement, 1, file.id);
           bind_text(statement, 2, file.path);
           bind_identity(statement, 3, file.identity);
         });
}

status_t Catalogue::WriteAttr(const std::string& path, const FileIdentity& file, const std::string& name,
                              uint32 type, const void* data, size_t size) {
  // Opened before the lookup, so the write lock is held and no other connection can put a row at
  // this path between FindFile and the INSERT. Each early return below rolls back everything done
  // so far.
  WriteScope scope(this);
  if (scope.status() != B_OK) return scope.status();
  int64 id;
  status_t status = FindFile(path, file, &id);
  if (status != B_OK) return status;
  if (id == 0) {
    // A row left at this path by an earlier file was dropped by FindFile; make the row of this one.
    status = Change("INSERT INTO files(path, dev, ino, birth_sec, birth_nsec, generation) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                    [&](sqlite3_stmt* statement) {
                      bind_text(statement, 1, path);
                      bind_identity(statement, 2, file);
                    });
    if (status != B_OK) return status;
    // Read before any other INSERT on this connection can replace it.
    id = sqlite3_last_insert_rowid(db_);
  }
  // The key is the file and the name, so an older attribute of that name gives way whole, with its
  // type, data and value.
  status = Change("INSERT OR REPLACE INTO attributes(file, name, type, data, value) VALUES(?1, ?2, ?3, ?4, ?5)",
                  [&](sqlite3_stmt* statement) {
                    sqlite3_bind_int64(statement, 1, id);
                    bind_text(statement, 2, name);
                    sqlite3_bind_int64(statement, 3, type);
                    // data is NOT NULL in the table, and a null pointer would bind NULL, so an
                    // empty attribute is bound as "".
                    sqlite3_bind_blob(statement, 4, size == 0 ? "" : data, int(size), SQLITE_TRANSIENT);
                    bind_typed_value(statement, 5, type, data, size);
                  });
  if (status != B_OK) return status;
  return scope.Commit();
}

// A file without a row, a file without this attribute and a stale row all answer
// B_ENTRY_NOT_FOUND. Meeting a stale row also deletes it, so this read may write, except in a
// snapshot.
status_t Catalogue::ReadAttr(const std::string& path, const FileIdentity& file, const std::string& name,
                             uint32* type, std::string* data) {
  sqlite3_stmt* statement = nullptr;
  std::string sql = std::string("SELECT ") + kFileColumns +
                    ", a.type, a.data FROM files AS f JOIN attributes AS a ON a.file = f.id"
                    " WHERE f.path = ?1 AND a.name = ?2";
  status_t status = Prepare(sql, &statement);
  if (status != B_OK) return status;
  CatalogueFile found;
  {
    Statement s(statement);
    bind_text(statement, 1, path);
    bind_text(statement, 2, name);
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return B_ENTRY_NOT_FOUND;
    if (rc != SQLITE_ROW) return Status(rc);
    found = file_from_row(statement);
    if (same_file(found.identity, file)) {
      *type = uint32(sqlite3_column_int64(statement, 7));
      const void* bytes = sqlite3_column_blob(statement, 8);
      int size = sqlite3_column_bytes(statement, 8);
      // Copied before the return, because the guard's reset makes the column's pointer invalid.
      data->assign(bytes ? static_cast<const char*>(bytes) : "", bytes ? size_t(size) : 0);
      return B_OK;
    }
  }
  DropStale(found);
  return B_ENTRY_NOT_FOUND;
}

status_t Catalogue::RemoveAttr(const std::string& path, const FileIdentity& file, const std::string& name) {
  WriteScope scope(this);
  if (scope.status() != B_OK) return scope.status();
  int64 id;
  status_t status = FindFile(path, file, &id);
  if (status != B_OK) return status;
  // Returning without a Commit also undoes FindFile's deletion of a stale row, which is then met
  // and checked again later.
  if (id == 0) return B_ENTRY_NOT_FOUND;
  int changes = 0;
  status = Change("DELETE FROM attributes WHERE file = ?1 AND name = ?2",
                  [&](sqlite3_stmt* statement) {
                    sqlite3_bind_int64(statement, 1, id);
                    bind_text(statement, 2, name);
                  },
                  &changes);
  if (status != B_OK) return status;
  // The file's own row stays even when its last attribute is removed.
  if (changes == 0) return B_ENTRY_NOT_FOUND;
  return scope.Commit();
}

// For "a/b" this takes "a/b" and "a/b/c" but not "a/bc" or "a/b.txt". With a range, unlike LIKE,
// the characters % and _ in names stand for themselves, and the index on path can be used.
status_t Catalogue::DropPathAndBelow(const std::string& path) {
  // Below "p" are the paths from "p/" up to, not including, "p0" ('0' follows '/').
  return Change("DELETE FROM files WHERE path = ?1 OR (path >= ?2 AND path < ?3)", [&](sqlite3_stmt* statement) {
    bind_text(statement, 1, path);
    // For an empty path both bounds are "", and nothing is at once at least "" and below it, so
    // only the row whose path is "" can go.
    bind_text(statement, 2, path.empty() ? std::string() : path + "/");
    bind_text(statement, 3, path.empty() ? std::string() : path + "0");
  });
}

// Outside a transaction the rows go, action runs and the commit follows, so a failed action brings
// the rows back. Inside one, a file once removed could not be restored by a rollback, so only the
// rows go now and action is queued; B_OK then means that the removal is still to come.
status_t Catalogue::RemoveFile(const std::string& path, const FileIdentity& file, const std::string& real_path,
                               const std::function<status_t()>& action) {
  WriteScope scope(this);
  if (scope.status() != B_OK) return scope.status();
  status_t status = DropPathAndBelow(path);
  if (status != B_OK) return status;
  if (in_transaction_) {
    status = scope.Commit();
    // Queued only after the savepoint is released, so that no file is removed later whose rows
    // stayed. The identity is kept for the check at commit.
    if (status == B_OK) pending_unlinks_.push_back(PendingUnlink{real_path, file, action});
    return status;
  }
  status = action();
  if (status != B_OK) return status;  // the scope rolls the rows back
  // When the commit fails now, the rows stay behind a file that is gone: stale, so never returned.
  scope.Commit();
  return B_OK;
}

// An empty name stands for a place outside the catalogue. Without `to` the rows of `from` are
// dropped, without `from` only those of the overwritten target are, and with both the rows take
// their new paths.
status_t Catalogue::MoveFile(const std::string& from, const std::string& to, const std::function<status_t()>& action,
                             const std::function<void()>& undo) {
  WriteScope scope(this);
  if (scope.status() != B_OK) return scope.status();
  status_t status = B_OK;
  // Paths are unique, so the rows of an overwritten target have to go before others can take their
  // place.
  if (!to.empty()) status = DropPathAndBelow(to);
  if (status == B_OK && !from.empty() && to.empty()) status = DropPathAndBelow(from);
  if (status == B_OK && !from.empty() && !to.empty()) {
    // Collected first and updated afterwards: changing path while the SELECT walks it could skip
    // rows or meet them again under their new names.
    std::vector<std::pair<int64, std::string>> moved;
    sqlite3_stmt* statement = nullptr;
    status = Prepare("SELECT id, path FROM files WHERE path = ?1 OR (path >= ?2 AND path < ?3)", &statement);
    if (status != B_OK) return status;
    {
      Statement s(statement);
      bind_text(statement, 1, from);
      bind_text(statement, 2, from + "/");
      bind_text(statement, 3, from + "0");
      int rc;
      while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const char* old_path = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
        std::string rest(old_path ? old_path : "", size_t(sqlite3_column_bytes(statement, 1)));
        // Moving "a/b" to "c" drops the first 3 bytes, so "a/b/x" becomes "c/x" and "a/b" itself
        // becomes "c".
        moved.emplace_back(sqlite3_column_int64(statement, 0), to + rest.substr(from.size()));
      }
      if (rc != SQLITE_DONE) return Status(rc);
    }
    for (const auto& entry : moved) {
      status = Change("UPDATE files SET path = ?2 WHERE id = ?1", [&entry](sqlite3_stmt* statement) {
        sqlite3_bind_int64(statement, 1, entry.first);
        bind_text(statement, 2, entry.second);
      });
      if (status != B_OK) return status;
    }
  }
  if (status != B_OK) return status;
  // Run after the row changes and before the commit: if it fails, the rows roll back, and if the
  // commit fails after it, undo reverses it.
  status = action();
  if (status != B_OK) return status;
  status = scope.Commit();
  if (status != B_OK) undo();
  return status;
}

// Records a name, type and flags only. No SQLite index is built, since attributes_by_value already
// covers all names.
status_t Catalogue::CreateIndex(const std::string& name, uint32 type, uint32 flags) {
  WriteScope scope(this);
  if (scope.status() != B_OK) return scope.status();
  int changes = 0;
  status_t status = Change("INSERT OR IGNORE INTO indexes(name, type, flags) VALUES(?1, ?2, ?3)",
                           [&](sqlite3_stmt* statement) {
                             bind_text(statement, 1, name);
                             sqlite3_bind_int64(statement, 2, type);
                             sqlite3_bind_int64(statement, 3, flags);
                           },
                           &changes);
  if (status != B_OK) return status;
  // OR IGNORE turns an existing name into zero changes, whatever its type and flags, and the old
  // entry stays as it was.
  if (changes == 0) return B_FILE_EXISTS;
  return scope.Commit();
}

// Only the entry in the register goes; attributes of that name are not touched.
status_t Catalogue::RemoveIndex(const std::string& name) {
  WriteScope scope(this);
  if (scope.status() != B_OK) return scope.status();
  int changes = 0;
  status_t status = Change("DELETE FROM indexes WHERE name = ?1",
                           [&](sqlite3_stmt* statement) { bind_text(statement, 1, name); }, &changes);
  if (status != B_OK) return status;
  if (changes == 0) return B_ENTRY_NOT_FOUND;
  return scope.Commit();
}

status_t Catalogue::IndexType(const std::string& name, uint32* type) {
  sqlite3_stmt* statement = nullptr;
  status_t status = Prepare("SELECT type FROM indexes WHERE name = ?1", &statement);
  if (status != B_OK) return status;
  Statement s(statement);
  bind_text(statement, 1, name);
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) return B_ENTRY_NOT_FOUND;
  if (rc != SQLITE_ROW) return Status(rc);
  *type = uint32(sqlite3_column_int64(statement, 0));
  return B_OK;
}

namespace {

void bind_values(sqlite3_stmt* statement, const std::vector<BoundValue>& values) {
  // SQLite counts parameters from 1, so values[0] is bound to ?1.
  for (size_t i = 0; i < values.size(); ++i) {
    const BoundValue& value = values[i];
    if (value.kind == BoundValue::kInt)
      sqlite3_bind_int64(statement, int(i + 1), value.number);
    else if (value.kind == BoundValue::kText)
      bind_text(statement, int(i + 1), value.bytes);
    else
      sqlite3_bind_blob(statement, int(i + 1), value.bytes.empty() ? "" : value.bytes.data(), int(value.bytes.size()),
                        SQLITE_TRANSIENT);
  }
}

// The condition goes into the SQL as it is, so it has to name the table as f and leave its values
// to numbered parameters.
std::string select_files_sql(const std::string& where) {
  return std::string("SELECT ") + kFileColumns + " FROM files AS f WHERE " + where + " ORDER BY f.path";
}

}  // namespace

// The rows are returned as recorded, with no look at the disk, so some may belong to files that
// are gone or replaced.
status_t Catalogue::SelectFiles(const std::string& where, const std::vector<BoundValue>& values,
                                std::vector<CatalogueFile>* files) {
  sqlite3_stmt* statement = nullptr;
  status_t status = Prepare(select_files_sql(where), &statement);
  if (status != B_OK) return status;
  Statement s(statement);
  bind_values(statement, values);
  files->clear();
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) files->push_back(file_from_row(statement));
  if (rc != SQLITE_DONE) {
    files->clear();
    return Status(rc);
  }
  return B_OK;
}

status_t Catalogue::ExplainFiles(const std::string& where, const std::vector<BoundValue>& values,
                                 std::vector<std::string>* plan) {
  sqlite3_stmt* statement = nullptr;
  // Built by the same function as the real query, so the plan shown is for exactly the SQL that
  // SelectFiles runs.
  status_t status = Prepare("EXPLAIN QUERY PLAN " + select_files_sql(where), &statement);
  if (status != B_OK) return status;
  Statement s(statement);
  bind_values(statement, values);
  plan->clear();
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    // Column 3 of EXPLAIN QUERY PLAN is the readable detail; the ones before it are numbers that
    // link the steps.
    const char* detail = reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
    plan->push_back(detail ? detail : "");
  }
  return rc == SQLITE_DONE ? B_OK : Status(rc);
}

// Has to be called outside a transaction, where SQLite refuses to change the level. With NORMAL in
// WAL mode a power failure may lose the latest commits, but does not corrupt the database. synced_
// changes only on success, so a failed switch is tried again.
status_t Catalogue::SetSynced(bool synced) {
  if (synced == synced_) return B_OK;
  const status_t status = Exec(synced ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
  if (status == B_OK) synced_ = synced;
  return status;
}

status_t Catalogue::BeginTransaction(bool synced) {
  if (in_transaction_ || in_snapshot_) return B_NOT_ALLOWED;
  // SQLite takes the setting of a commit from before its BEGIN; every other write stays synced.
  status_t status = SetSynced(synced);
  // Holds the write lock until the commit or rollback, so other connections' writes wait all that
  // time.
  if (status == B_OK) status = Exec("BEGIN IMMEDIATE");
  if (status != B_OK) {
    SetSynced(true);
    return status;
  }
  in_transaction_ = true;
  transaction_lost_ = false;
  pending_unlinks_.clear();
  return B_OK;
}

// The rows are committed first and the queued removals follow. An error from a removal is
// returned, but does not bring its rows back.
status_t Catalogue::CommitTransaction() {
  if (!in_transaction_) return B_NO_INIT;
  if (transaction_lost_ || sqlite3_get_autocommit(db_)) {
    RollbackTransaction();
    return B_CATALOGUE_ERROR;
  }
  status_t status = Exec("COMMIT");
  if (status != B_OK) {
    RollbackTransaction();
    return status;
  }
  // Cleared before the actions run, so they no longer find a transaction open. The queue is moved
  // to a local for the same reason: the loop does not depend on a member they might change.
  in_transaction_ = false;
  SetSynced(true);
  std::vector<PendingUnlink> unlinks = std::move(pending_unlinks_);
  pending_unlinks_.clear();
  status_t result = B_OK;
  for (const PendingUnlink& pending : unlinks) {
    // Only the file that was asked for: something made at the path since then stays.
    FileIdentity now;
    if (identity_of_path(pending.real_path, &now) != B_OK || !same_file(pending.identity, now)) continue;
    status_t unlinked = pending.action();
    // The first failure is reported and the rest are still tried. A file that is already gone
    // counts as removed.
    if (unlinked != B_OK && unlinked != B_ENTRY_NOT_FOUND && result == B_OK) result = unlinked;
  }
  return result;
}

// Does nothing without a transaction. The queued removals are dropped, so those files stay on disk
// along with their restored rows.
void Catalogue::RollbackTransaction() {
  if (!in_transaction_) return;
  // When SQLite has already rolled back by itself, a further ROLLBACK would only be an error.
  if (!sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
  in_transaction_ = false;
  transaction_lost_ = false;
  pending_unlinks_.clear();
  // Last, because the sync level can change only once the transaction is over.
  SetSynced(true);
}
