// BAttributeTransaction: one catalogue transaction for several attribute changes on a volume.
//
// While a BAttributeTransaction lives on a thread, that thread's attribute writes and removals on the
// volume (fs_write_attr, fs_remove_attr, fs_remove, stale rows dropped by queries) go into one SQLite
// transaction, taken at construction with BEGIN IMMEDIATE (so it waits for other writers, never fails
// half-way on a lock). Readers on other threads see either everything before it or everything after
// Commit, never a state in between. Queries made on the same thread see the transaction's own changes.
//
// Files removed with fs_remove inside the transaction are unlinked only after the catalogue commits;
// a rollback keeps them with their attributes.
//
// A commit is synced (B_COMMIT_SYNCED, SQLite's synchronous = FULL): Commit returns once the change is on
// the disk. A caller whose files hold the truth, and that rebuilds the catalogue from them after a power cut,
// may ask for B_COMMIT_UNSYNCED (synchronous = NORMAL for this transaction): the commit survives a crash of
// the process at once, and reaches the disk with the next synced commit or checkpoint; a power cut before
// that loses it whole, never a part of it.
//
// Ownership and threads: the object belongs to the thread that made it and must be destroyed on that
// thread. One transaction per thread at a time: a second one on the same thread has InitCheck()
// B_NOT_ALLOWED. Not copyable.
#pragma once

#include <sys/types.h>

#include "platform/support_defs.h"

enum attribute_commit_sync { B_COMMIT_SYNCED, B_COMMIT_UNSYNCED };

class BAttributeTransaction {
 public:
  explicit BAttributeTransaction(dev_t device, attribute_commit_sync sync = B_COMMIT_SYNCED);
  ~BAttributeTransaction();  // rolls back unless committed
  BAttributeTransaction(const BAttributeTransaction&) = delete;
  BAttributeTransaction& operator=(const BAttributeTransaction&) = delete;

  // B_OK while the transaction is open; B_BAD_VALUE for a device that is not the boot volume's; the
  // catalogue's status when it could not begin.
  status_t InitCheck() const;
  // Commits the catalogue changes, then unlinks the files removed inside the transaction. Returns the
  // catalogue's status when it cannot commit (everything is then rolled back). When the catalogue has
  // committed but a file cannot be unlinked, the changes stay committed, the file stays without attributes
  // (no query finds it) and Commit returns the unlink's status. After Commit the object is spent
  // (InitCheck() is B_NO_INIT).
  status_t Commit();

 private:
  status_t status_;
};
