// BAttributeSnapshot: ours. One view of the catalogue for several attribute reads and queries on a volume.
//
// While a BAttributeSnapshot lives on a thread, that thread's attribute reads and queries on the volume read
// one snapshot of the catalogue (a single SQLite read transaction), so they agree with one another and the
// catalogue's locks are taken once, not at every read. A file's name is checked against the file at its first
// access in the snapshot; later accesses to the same file (same device, inode, birth time and generation)
// trust that check. Meant for reads: writes and removals made on the thread meanwhile fail with
// B_NOT_ALLOWED, and stale rows met are left for a later look. Inside a BAttributeTransaction, or another
// snapshot, it does nothing (the reads already share one view).
//
// Ownership and threads: the object belongs to the thread that made it and must be destroyed on that thread.
// Not copyable.
#pragma once

#include <sys/types.h>

#include "platform/support_defs.h"

class BAttributeSnapshot {
 public:
  explicit BAttributeSnapshot(dev_t device);
  ~BAttributeSnapshot();  // ends the snapshot it began
  BAttributeSnapshot(const BAttributeSnapshot&) = delete;
  BAttributeSnapshot& operator=(const BAttributeSnapshot&) = delete;

  // B_OK while the snapshot (or the view it joined) is open; B_BAD_VALUE for a device that is not the boot
  // volume's; the catalogue's status when it could not begin (reads then go on one at a time).
  status_t InitCheck() const { return status_; }

 private:
  status_t status_;
  bool began_ = false;
};
