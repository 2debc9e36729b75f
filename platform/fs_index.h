// Attribute indexes of a volume. A query (platform/query.h) may name only indexed attributes; it compares
// an attribute's values only where the attribute has the index's type.
//
// An index covers every file's attribute of its name and type, including values written before the index
// was made. Indexes live in the volume's catalogue and last across runs.
//
// Thread rules: any thread may call.
#pragma once

#include <sys/types.h>

#include "platform/support_defs.h"

// Records an index of attribute `name` with values of `type` (B_INT32_TYPE, B_INT64_TYPE, B_STRING_TYPE,
// B_DOUBLE_TYPE or B_FLOAT_TYPE; B_BAD_TYPE otherwise). `flags` are kept, not interpreted.
// B_FILE_EXISTS when the index exists already (whatever its type); B_BAD_VALUE for a device that is not
// the boot volume's.
status_t fs_create_index(dev_t device, const char* name, uint32 type, uint32 flags);
// B_ENTRY_NOT_FOUND when there is no such index. The attributes themselves stay.
status_t fs_remove_index(dev_t device, const char* name);
