// Attributes: named, typed byte strings kept with a file of the boot volume, in the volume's catalogue.
//
// The calls take a file descriptor open on the file (from fs_open or a plain open(2)); the layer finds the
// file's row by its device and inode, checks it against the file's birth time and generation, and checks that
// the row's path still names the file; a file without a row has its path found through /proc/self/fd.
// Attributes are kept only for files under the boot volume's root: for other files the calls return
// B_NOT_SUPPORTED.
//
// Values of type B_INT32_TYPE (4 bytes), B_INT64_TYPE (8 bytes), B_STRING_TYPE (up to its first NUL),
// B_DOUBLE_TYPE (8 bytes) and B_FLOAT_TYPE (4 bytes) are also kept typed, so that queries compare them as
// numbers or byte strings (platform/query.h).
//
// Thread rules: any thread may call; each thread has its own catalogue connection. Inside a
// BAttributeTransaction of the calling thread, writes and removals join that transaction.
#pragma once

#include <sys/types.h>

#include "platform/attribute_transaction.h"
#include "platform/support_defs.h"
#include "platform/volume.h"

constexpr int B_ATTR_NAME_LENGTH = 256;  // an attribute or index name of at most 255 bytes and its NUL

struct attr_info {
  uint32 type;
  off_t size;
};

// Writes the attribute, replacing any earlier value and type. Only pos 0 is supported (B_NOT_SUPPORTED
// otherwise). Returns `length` or a negative status (B_NAME_TOO_LONG for a name over 255 bytes).
ssize_t fs_write_attr(int fd, const char* attribute, uint32 type, off_t pos, const void* buffer, size_t length);
// Copies at most `length` bytes of the value from offset `pos`; returns the number copied (0 at or past
// the end) or a negative status: B_ENTRY_NOT_FOUND when the file has no such attribute, B_BAD_TYPE when
// `type` is neither B_ANY_TYPE nor the attribute's type.
ssize_t fs_read_attr(int fd, const char* attribute, uint32 type, off_t pos, void* buffer, size_t length);
// The attribute's type and size; B_ENTRY_NOT_FOUND when the file has no such attribute.
status_t fs_stat_attr(int fd, const char* attribute, attr_info* info);
// B_ENTRY_NOT_FOUND when the file has no such attribute.
status_t fs_remove_attr(int fd, const char* attribute);
