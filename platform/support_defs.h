// Basic types, status codes and type codes of the platform kit.
//
// Every platform call reports its outcome as a status_t: B_OK (0) on success, a negative code otherwise.
// Codes are grouped as the kit groups them: general errors from 0x80000000, application-kit errors from
// 0x80001000, storage errors from 0x80006000. Errors coming from outside (errno, sd-bus, SQLite) are
// translated into these once, where they arise (platform/errors.h).
#pragma once

#include <sys/types.h>

#include <cstdint>

using int8 = int8_t;
using uint8 = uint8_t;
using int16 = int16_t;
using uint16 = uint16_t;
using int32 = int32_t;
using uint32 = uint32_t;
using int64 = int64_t;
using uint64 = uint64_t;

using status_t = int32;
using bigtime_t = int64;  // microseconds
using type_code = uint32;
using team_id = int32;    // a Unix process id
using thread_id = int32;

// A four-character code read as a big-endian number: four_cc("CSTR") == 0x43535452.
constexpr uint32 four_cc(const char (&code)[5]) {
  return (uint32(uint8(code[0])) << 24) | (uint32(uint8(code[1])) << 16) | (uint32(uint8(code[2])) << 8) |
         uint32(uint8(code[3]));
}

constexpr bigtime_t B_INFINITE_TIMEOUT = INT64_MAX;

// General errors.
constexpr status_t B_OK = 0;
constexpr status_t B_ERROR = -1;
constexpr status_t B_GENERAL_ERROR_BASE = INT32_MIN;
constexpr status_t B_NO_MEMORY = B_GENERAL_ERROR_BASE + 0x0;
constexpr status_t B_IO_ERROR = B_GENERAL_ERROR_BASE + 0x1;
constexpr status_t B_PERMISSION_DENIED = B_GENERAL_ERROR_BASE + 0x2;
constexpr status_t B_BAD_INDEX = B_GENERAL_ERROR_BASE + 0x3;
constexpr status_t B_BAD_TYPE = B_GENERAL_ERROR_BASE + 0x4;
constexpr status_t B_BAD_VALUE = B_GENERAL_ERROR_BASE + 0x5;
constexpr status_t B_MISMATCHED_VALUES = B_GENERAL_ERROR_BASE + 0x6;
constexpr status_t B_NAME_NOT_FOUND = B_GENERAL_ERROR_BASE + 0x7;
constexpr status_t B_NAME_IN_USE = B_GENERAL_ERROR_BASE + 0x8;
constexpr status_t B_TIMED_OUT = B_GENERAL_ERROR_BASE + 0x9;
constexpr status_t B_INTERRUPTED = B_GENERAL_ERROR_BASE + 0xA;
constexpr status_t B_WOULD_BLOCK = B_GENERAL_ERROR_BASE + 0xB;
constexpr status_t B_CANCELED = B_GENERAL_ERROR_BASE + 0xC;
constexpr status_t B_NO_INIT = B_GENERAL_ERROR_BASE + 0xD;
constexpr status_t B_BUSY = B_GENERAL_ERROR_BASE + 0xE;
constexpr status_t B_NOT_ALLOWED = B_GENERAL_ERROR_BASE + 0xF;  // 0x8000000F
constexpr status_t B_NOT_SUPPORTED = B_GENERAL_ERROR_BASE + 0x10;

// Threads and teams.
constexpr status_t B_BAD_THREAD_ID = B_GENERAL_ERROR_BASE + 0x100;
constexpr status_t B_BAD_TEAM_ID = B_GENERAL_ERROR_BASE + 0x101;

// Application kit.
constexpr status_t B_APP_ERROR_BASE = B_GENERAL_ERROR_BASE + 0x1000;
constexpr status_t B_BAD_REPLY = B_APP_ERROR_BASE + 0x1;
constexpr status_t B_BAD_HANDLER = B_APP_ERROR_BASE + 0x3;
constexpr status_t B_ALREADY_RUNNING = B_APP_ERROR_BASE + 0x4;
constexpr status_t B_MESSAGE_TOO_LARGE = B_APP_ERROR_BASE + 0x20;  // the bus would refuse the message
constexpr status_t B_BUS_ERROR = B_APP_ERROR_BASE + 0x21;          // the bus refused us or is gone
constexpr status_t B_BAD_SIGNATURE = B_APP_ERROR_BASE + 0x22;      // a signature that cannot become a bus name

// Storage kit.
constexpr status_t B_STORAGE_ERROR_BASE = B_GENERAL_ERROR_BASE + 0x6000;
constexpr status_t B_FILE_ERROR = B_STORAGE_ERROR_BASE + 0x0;
constexpr status_t B_FILE_EXISTS = B_STORAGE_ERROR_BASE + 0x2;
constexpr status_t B_ENTRY_NOT_FOUND = B_STORAGE_ERROR_BASE + 0x3;  // 0x80006003
constexpr status_t B_NAME_TOO_LONG = B_STORAGE_ERROR_BASE + 0x4;
constexpr status_t B_NOT_A_DIRECTORY = B_STORAGE_ERROR_BASE + 0x5;
constexpr status_t B_DIRECTORY_NOT_EMPTY = B_STORAGE_ERROR_BASE + 0x6;
constexpr status_t B_DEVICE_FULL = B_STORAGE_ERROR_BASE + 0x7;
constexpr status_t B_READ_ONLY_DEVICE = B_STORAGE_ERROR_BASE + 0x8;
constexpr status_t B_IS_A_DIRECTORY = B_STORAGE_ERROR_BASE + 0x9;
constexpr status_t B_NO_MORE_FDS = B_STORAGE_ERROR_BASE + 0xA;
constexpr status_t B_CATALOGUE_ERROR = B_STORAGE_ERROR_BASE + 0x20;  // the attribute catalogue failed

// Type codes of message fields and attributes.
constexpr type_code B_ANY_TYPE = four_cc("ANYT");
constexpr type_code B_STRING_TYPE = four_cc("CSTR");
constexpr type_code B_INT32_TYPE = four_cc("LONG");
constexpr type_code B_INT64_TYPE = four_cc("LLNG");
constexpr type_code B_DOUBLE_TYPE = four_cc("DBLE");
constexpr type_code B_FLOAT_TYPE = four_cc("FLOT");
constexpr type_code B_BOOL_TYPE = four_cc("BOOL");
constexpr type_code B_RAW_TYPE = four_cc("RAWT");

// What-codes the kit itself understands.
constexpr uint32 B_QUIT_REQUESTED = four_cc("_QRQ");
constexpr uint32 B_NO_REPLY = four_cc("_NRP");

constexpr int32 B_NORMAL_PRIORITY = 10;
constexpr int B_FILE_NAME_LENGTH = 256;  // a leaf name of at most 255 bytes and its NUL
