// Translation of outside error codes into status_t, and their texts.
//
// Every errno value, negative sd-bus return and SQLite result code that the platform meets is turned into
// a status_t here and nowhere else, so callers only ever see the kit's codes.
#pragma once

#include "platform/support_defs.h"

// errno value (positive) to status; 0 gives B_OK.
status_t status_from_errno(int error_number);
// SQLite result code to status; SQLITE_OK, SQLITE_ROW and SQLITE_DONE give B_OK.
status_t status_from_sqlite(int result_code);
// A readable text for any status.
const char* strerror_status(status_t status);
