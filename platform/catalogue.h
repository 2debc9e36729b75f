// Catalogue: the calling thread's connection to the SQLite catalogue of the boot volume
// ("<root>/.cogniflux/catalogue.sqlite3"), which keeps the attributes of the volume's files and its
// indexes. The layout is described in docs/store-catalogue.md.
//
// Files are named by their volume-relative path and checked against their identity (device, inode and,
// where the file system reports it, birth time): a row whose file is gone or whose identity changed is
// stale; it is never returned and is dropped when met.
//
// Every statement is prepared once per connection with bound parameters; no name, value or path is ever
// part of SQL text. Writes take the write lock at once (BEGIN IMMEDIATE, or a SAVEPOINT inside a
// BAttributeTransaction); the connection waits for other writers (busy timeout) instead of failing.
//
// Ownership and threads: each thread has its own Catalogue (thread_local), opened on first use, reopened
// when the boot volume's root changes, closed when the thread ends. A Catalogue is used only on its thread.
// This header is internal to the storage kit.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/support_defs.h"

// What tells one file from another that later took its path. Inode numbers are reused at once by some
// file systems, and birth times are only as fine as the kernel's clock tick, so the inode's generation
// number is taken too where the file system gives it (ext4, XFS, btrfs); tmpfs never reuses inode numbers.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool has_birth = false;  // the file system reports birth times
  int64 birth_sec = 0;
  int64 birth_nsec = 0;
  bool has_generation = false;  // the file system reports inode generations
  uint32 generation = 0;
};
// Sets up SQLite for this process before its first database is opened; every opening of one calls it first.
// SQLite counts the bytes it allocates under one mutex of the whole process, taken on every allocation of
// every connection, so that threads querying their own catalogues at once queue on it; nothing here reads
// those counts, so they are turned off. Once SQLite has started (a database opened elsewhere first) the
// setting is refused and the counts stay on, which changes nothing but the speed.
void configure_sqlite();

// Equal device and inode, and equal birth times and generations where both sides have them.
bool same_file(const FileIdentity& recorded, const FileIdentity& now);
// The identity of an open file; B_ENTRY_NOT_FOUND when it has no link left. Without `with_generation` the
// inode generation is not asked for (has_generation stays false): read_generation adds it when needed.
status_t identity_of_fd(int fd, FileIdentity* identity, bool with_generation = true);
// Adds the inode generation of the file open on `fd` to `identity`, where the file system has one.
void read_generation(int fd, FileIdentity* identity);
// The identity of what `relative` names below the directory open on `directory` (a final link is not
// followed), with the inode generation only when `with_generation` asks for it (it takes an open).
status_t identity_at(int directory, const std::string& relative, bool with_generation, FileIdentity* identity);
// The identity of what `path` names (a final link is not followed; the generation is read only from
// regular files and directories).
status_t identity_of_path(const std::string& path, FileIdentity* identity);

// One file row of the catalogue.
struct CatalogueFile {
  int64 id = 0;
  std::string path;  // volume-relative
  FileIdentity identity;
};

// A value bound to a query's parameter.
struct BoundValue {
  enum Kind { kInt, kText, kBlob } kind = kInt;
  int64 number = 0;
  std::string bytes;
};

class Catalogue {
 public:
  // The calling thread's catalogue of the current boot volume, opened (schema made) on first use.
  // B_NO_INIT when no boot volume root is set; the catalogue's status when it cannot be opened.
  static status_t ForThisThread(Catalogue** catalogue);
  // Closes the calling thread's catalogue, if it has one open (a transaction of it is rolled back); its next
  // use opens the catalogue file found then.
  static void CloseForThisThread();
  // Closes the catalogue of every thread of the process (close_boot_catalogues); each thread's next use opens
  // the catalogue file found then.
  static void CloseEveryThread();

  ~Catalogue();
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  const std::string& root() const { return root_; }
  dev_t device() const { return device_; }

  // Attributes of the file at `path` whose identity is `file`.
  status_t WriteAttr(const std::string& path, const FileIdentity& file, const std::string& name, uint32 type,
                     const void* data, size_t size);
  status_t ReadAttr(const std::string& path, const FileIdentity& file, const std::string& name, uint32* type,
                    std::string* data);
  status_t RemoveAttr(const std::string& path, const FileIdentity& file, const std::string& name);

  // Drops the rows of `path` and of everything below it, then runs `action` (the unlink); when the action
  // fails, the rows stay. Inside a transaction the action is not run but kept for Commit.
  status_t RemoveFile(const std::string& path, const FileIdentity& file, const std::string& real_path,
                      const std::function<status_t()>& action);
  // Moves the rows of `from` (and below) to `to`, dropping what `to` had, around `action` (the rename).
  // An empty `from` (the file comes from outside the volume) only drops; an empty `to` (it leaves the
  // volume) only drops `from`. `undo` is tried when the catalogue cannot commit after the action.
  status_t MoveFile(const std::string& from, const std::string& to, const std::function<status_t()>& action,
                    const std::function<void()>& undo);
  // A row of a file found by its inode, with the attribute asked for when it has one.
  struct InodeRow {
    CatalogueFile file;
    bool has_attribute = false;
    uint32 type = 0;
    std::string data;
  };
  // The rows of the files with the device and inode of `file` (more than one when rows of earlier files
  // that had the inode are stale, or for the names of one file), each with its attribute `name` (none asked
  // for when it is empty): one statement, served by the files_by_inode index.
  status_t RowsOfInode(const FileIdentity& file, const std::string& name, std::vector<InodeRow>* rows);

  // Folds the -wal into the catalogue file and empties it (PRAGMA wal_checkpoint(TRUNCATE)). B_BUSY when
  // another connection kept it from finishing; B_NOT_ALLOWED inside a transaction or snapshot.
  status_t Checkpoint();

  // A read snapshot of this thread (BAttributeSnapshot): one read transaction for the reads until it ends.
  // *began tells whether this call began it (false inside another snapshot or a transaction, which already
  // give one view). Writes inside it are refused (B_NOT_ALLOWED) and stale rows are left for later.
  status_t BeginSnapshot(bool* began);
  void EndSnapshot();
  bool InSnapshot() const { return in_snapshot_; }
  // The file whose row and name the snapshot last checked, so that the next access to it needs no second
  // look at its name; null outside a snapshot.
  const CatalogueFile* Located() const { return in_snapshot_ && located_.id != 0 ? &located_ : nullptr; }
  void Set_Located(const CatalogueFile& file) {
    if (in_snapshot_) located_ = file;
  }
  // Drops one stale row, if it still is the row that was found.
  void DropStale(const CatalogueFile& file);

  status_t CreateIndex(const std::string& name, uint32 type, uint32 flags);
  status_t RemoveIndex(const std::string& name);
  // B_ENTRY_NOT_FOUND when there is no such index.
  status_t IndexType(const std::string& name, uint32* type);

  // Runs "SELECT <file columns> FROM files AS f WHERE <where> ORDER BY f.path" with `values` bound in
  // order. `where` must come from fixed text only (the query compiler's fragments).
  status_t SelectFiles(const std::string& where, const std::vector<BoundValue>& values,
                       std::vector<CatalogueFile>* files);

  // The lines of SQLite's EXPLAIN QUERY PLAN for the SelectFiles of `where` and `values`, in its order.
  status_t ExplainFiles(const std::string& where, const std::vector<BoundValue>& values,
                        std::vector<std::string>* plan);

  // The commits of every connection of this process so far (a commit hook counts them).
  static uint64 Commits_Of_This_Process();

  // A mark of what this connection sees (CatalogueMark in platform/query.h): which opening of the catalogue,
  // SQLite's data version (it moves when another connection, of this process or another, commits) and the
  // changes this connection made itself.
  status_t Mark(uint64 marks[3]);
  // The BAttributeTransaction of this thread.
  bool InTransaction() const { return in_transaction_; }
  status_t BeginTransaction();
  status_t CommitTransaction();
  void RollbackTransaction();

 private:
  class Statement;
  class WriteScope;
  struct PendingUnlink {
    std::string real_path;
    FileIdentity identity;
    std::function<status_t()> action;
  };

  Catalogue(std::string root, dev_t device, uint64 generation);
  status_t Open();
  status_t UseWriteAheadLog();  // puts the catalogue in WAL mode, waiting out other openers
  status_t MakeSchema();
  status_t AddInodeIndex();  // to a catalogue made before the index of inodes was
  status_t Prepare(const std::string& sql, sqlite3_stmt** statement);
  status_t Exec(const char* sql);
  // Runs a statement that returns no rows, with `bind` setting its parameters; *changes gets the number
  // of rows it changed.
  status_t Change(const char* sql, const std::function<void(sqlite3_stmt*)>& bind, int* changes = nullptr);
  status_t Status(int result_code) const;  // translates a failure of this connection
  // The id of the row of `path` when it belongs to `file`; 0 when there is none (a stale one is dropped).
  status_t FindFile(const std::string& path, const FileIdentity& file, int64* id);
  status_t DropPathAndBelow(const std::string& path);

  std::string root_;
  dev_t device_ = 0;
  uint64 generation_ = 0;
  uint64 opening_ = 0;
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
  bool in_transaction_ = false;
  bool transaction_lost_ = false;  // SQLite rolled the transaction back by itself (I/O error, full disk)
  bool in_snapshot_ = false;
  CatalogueFile located_;
  std::vector<PendingUnlink> pending_unlinks_;
  std::atomic<bool> closed_{false};  // by CloseEveryThread: its thread opens a new one at its next use
};
