/*
 * Creates and removes attribute indexes in the boot volume's catalogue. Both calls pass through
 * catalogue_of, which checks the name and the device and hands back the calling thread's
 * catalogue.
 */
#include "platform/fs_index.h"

#include <cstring>

#include "platform/catalogue.h"
#include "platform/fs_attr.h"

namespace {

// The catalogue of `device`, which must be the boot volume's.
status_t catalogue_of(dev_t device, const char* name, Catalogue** catalogue) {
  if (name == nullptr || *name == '\0') return B_BAD_VALUE;
  if (strnlen(name, B_ATTR_NAME_LENGTH) >= size_t(B_ATTR_NAME_LENGTH)) return B_NAME_TOO_LONG;
  const BootVolume* volume = current_boot_volume();
  if (volume == nullptr) return B_NO_INIT;
  // The current boot volume is the one device accepted, whatever else is mounted.
  if (device != volume->device) return B_BAD_VALUE;
  return Catalogue::ForThisThread(catalogue);
}

}  // namespace

status_t fs_create_index(dev_t device, const char* name, uint32 type, uint32 flags) {
  // The type is checked first, so a bad type is reported even when the name or device is wrong
  // too.
  if (type != B_INT32_TYPE && type != B_INT64_TYPE && type != B_STRING_TYPE && type != B_DOUBLE_TYPE &&
      type != B_FLOAT_TYPE)
    return B_BAD_TYPE;
  Catalogue* catalogue;
  status_t status = catalogue_of(device, name, &catalogue);
  if (status != B_OK) return status;
  return catalogue->CreateIndex(name, type, flags);
}

status_t fs_remove_index(dev_t device, const char* name) {
  Catalogue* catalogue;
  status_t status = catalogue_of(device, name, &catalogue);
  if (status != B_OK) return status;
  return catalogue->RemoveIndex(name);
}
