/*
 * Brackets a catalogue transaction on the calling thread, with status_ as the object's only record
 * of whether one is open.
 */
#include "platform/attribute_transaction.h"

#include "platform/catalogue.h"
#include "platform/volume.h"

BAttributeTransaction::BAttributeTransaction(dev_t device, attribute_commit_sync sync) {
  const BootVolume* volume = current_boot_volume();
  if (volume == nullptr) {
    status_ = B_NO_INIT;
    return;
  }
  if (device != volume->device) {
    status_ = B_BAD_VALUE;
    return;
  }
  Catalogue* catalogue;
  status_ = Catalogue::ForThisThread(&catalogue);
  if (status_ != B_OK) return;
  status_ = catalogue->BeginTransaction(/*synced=*/sync == B_COMMIT_SYNCED);
}

BAttributeTransaction::~BAttributeTransaction() {
  // A second transaction refused with B_NOT_ALLOWED stops here, leaving the thread's first one
  // open.
  if (status_ != B_OK) return;
  Catalogue* catalogue;
  if (Catalogue::ForThisThread(&catalogue) == B_OK) catalogue->RollbackTransaction();
}

status_t BAttributeTransaction::InitCheck() const { return status_; }

status_t BAttributeTransaction::Commit() {
  if (status_ != B_OK) return status_;
  // Spent before the attempt, so whatever the commit returns, a second Commit gets B_NO_INIT and
  // the destructor rolls nothing back.
  status_ = B_NO_INIT;
  Catalogue* catalogue;
  status_t status = Catalogue::ForThisThread(&catalogue);
  if (status != B_OK) return status;
  return catalogue->CommitTransaction();
}
