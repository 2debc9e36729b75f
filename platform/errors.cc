/*
 * Three stateless switches: two turn errno values and SQLite result codes into status_t, and the
 * third turns a status into text. The mappings lose detail, as several outside codes share one
 * status, so a caller that must tell them apart has to look at the original code first, as the
 * catalogue check does for damage. Codes without a case get a general status or text.
 */
#include "platform/errors.h"

#include <sqlite3.h>

#include <cerrno>

// Expects the positive errno value; a negative one matches no case and comes back as B_ERROR.
// Callers pass errno straight after the failing call, before another call can change it.
status_t status_from_errno(int error_number) {
  switch (error_number) {
    case 0: return B_OK;
    case ENOMEM: return B_NO_MEMORY;
    case EIO: return B_IO_ERROR;
    case EACCES:
    case EPERM: return B_PERMISSION_DENIED;
    case EINVAL: return B_BAD_VALUE;
    case ETIMEDOUT: return B_TIMED_OUT;
    case EINTR: return B_INTERRUPTED;
    // EWOULDBLOCK is the same number as EAGAIN on Linux, so this case covers both.
    case EAGAIN: return B_WOULD_BLOCK;
    case EBUSY: return B_BUSY;
    case ECANCELED: return B_CANCELED;
    case EEXIST: return B_FILE_EXISTS;
    case ENOENT: return B_ENTRY_NOT_FOUND;
    case ENAMETOOLONG: return B_NAME_TOO_LONG;
    case ENOTDIR: return B_NOT_A_DIRECTORY;
    case ENOTEMPTY: return B_DIRECTORY_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return B_DEVICE_FULL;
    case EROFS: return B_READ_ONLY_DEVICE;
    case EISDIR: return B_IS_A_DIRECTORY;
    case EMFILE:
    case ENFILE: return B_NO_MORE_FDS;
    case ESRCH: return B_BAD_TEAM_ID;
    case EMSGSIZE:
    case ENOBUFS: return B_MESSAGE_TOO_LARGE;
    // Socket failures that mean the connection is gone, refused or was never made share one
    // status.
    case ECONNRESET:
    case ENOTCONN:
    case ECONNREFUSED:
    case EPIPE: return B_BUS_ERROR;
    case EOPNOTSUPP: return B_NOT_SUPPORTED;
    default: return B_ERROR;
  }
}

status_t status_from_sqlite(int result_code) {
  // The low byte is the primary code, so connections with extended codes on need no cases of their
  // own: SQLITE_BUSY_SNAPSHOT (517) masks to 5, SQLITE_BUSY, and gives B_BUSY.
  switch (result_code & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return B_OK;
    case SQLITE_NOMEM: return B_NO_MEMORY;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return B_BUSY;
    case SQLITE_READONLY: return B_READ_ONLY_DEVICE;
    case SQLITE_FULL: return B_DEVICE_FULL;
    case SQLITE_IOERR: return B_IO_ERROR;
    case SQLITE_PERM:
    case SQLITE_AUTH: return B_PERMISSION_DENIED;
    // SQLite gives this code for any file it could not open, so the status here does not prove
    // that the file is absent.
    case SQLITE_CANTOPEN: return B_ENTRY_NOT_FOUND;
    case SQLITE_TOOBIG: return B_BAD_VALUE;
    // SQLITE_CORRUPT and SQLITE_NOTADB end here together with plain SQL errors and constraint
    // failures.
    default: return B_CATALOGUE_ERROR;
  }
}

// The texts are string literals: they stay valid for the life of the process, need no freeing and
// can be read from any thread. A new status needs a case here, or it reads as "unknown error".
const char* strerror_status(status_t status) {
  switch (status) {
    case B_OK: return "no error";
    case B_ERROR: return "general error";
    case B_NO_MEMORY: return "out of memory";
    case B_IO_ERROR: return "input/output error";
    case B_PERMISSION_DENIED: return "permission denied";
    case B_BAD_INDEX: return "index out of range";
    case B_BAD_TYPE: return "wrong type";
    case B_BAD_VALUE: return "invalid argument";
    case B_MISMATCHED_VALUES: return "mismatched values";
    case B_NAME_NOT_FOUND: return "name not found";
    case B_NAME_IN_USE: return "name in use";
    case B_TIMED_OUT: return "timed out";
    case B_INTERRUPTED: return "interrupted";
    case B_WOULD_BLOCK: return "operation would block";
    case B_CANCELED: return "canceled";
    case B_NO_INIT: return "not initialised";
    case B_BUSY: return "busy";
    case B_NOT_ALLOWED: return "operation not allowed";
    case B_NOT_SUPPORTED: return "not supported";
    case B_BAD_THREAD_ID: return "no such thread";
    case B_BAD_TEAM_ID: return "no such team";
    case B_BAD_REPLY: return "bad reply";
    case B_BAD_HANDLER: return "bad handler";
    case B_ALREADY_RUNNING: return "already running";
    case B_MESSAGE_TOO_LARGE: return "message too large for the bus";
    case B_BUS_ERROR: return "message bus error";
    case B_BAD_SIGNATURE: return "signature cannot be used as a bus name";
    case B_FILE_ERROR: return "file error";
    case B_FILE_EXISTS: return "file exists";
    case B_ENTRY_NOT_FOUND: return "entry not found";
    case B_NAME_TOO_LONG: return "name too long";
    case B_NOT_A_DIRECTORY: return "not a directory";
    case B_DIRECTORY_NOT_EMPTY: return "directory not empty";
    case B_DEVICE_FULL: return "device full";
    case B_READ_ONLY_DEVICE: return "read-only device";
    case B_IS_A_DIRECTORY: return "is a directory";
    case B_NO_MORE_FDS: return "no more file descriptors";
    case B_CATALOGUE_ERROR: return "attribute catalogue error";
    default: return "unknown error";
  }
}
