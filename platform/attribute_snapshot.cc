/*
 * Brackets one thread's catalogue reads: construction checks the device and begins a snapshot,
 * destruction ends it.
 */
#include "platform/attribute_snapshot.h"

#include "platform/catalogue.h"
#include "platform/volume.h"

BAttributeSnapshot::BAttributeSnapshot(dev_t device) {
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
  if (status_ == B_OK) status_ = catalogue->BeginSnapshot(&began_);
}

BAttributeSnapshot::~BAttributeSnapshot() {
  // False for a refused device and for a view that was merely joined, which its outer owner still
  // has to end.
  if (!began_) return;
  Catalogue* catalogue;
  if (Catalogue::ForThisThread(&catalogue) == B_OK) catalogue->EndSnapshot();
}
