// Who sent a call on the bus: the user and process the bus daemon vouches for (GetConnectionCredentials),
// and, for a process in a sandbox, the sandbox's application id, read the way the desktop portals read it.
//
// A sandboxed process has a root of its own holding the file ".flatpak-info" (a key file whose group
// [Application], or [Runtime] when the sandbox runs a runtime, names the id in "name"). The kit opens the
// caller's root through /proc/PID/root and reads that file there, never through a link: a process whose root
// has no such file runs on the host; one whose root cannot be opened, or whose file cannot be read or names
// no valid id, is not recognised at all. Pure functions of the file system, thread-safe.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/support_defs.h"

struct bus_caller_info {
  uid_t uid = static_cast<uid_t>(-1);
  pid_t pid = 0;
  std::string sandbox_app_id;  // empty: the caller runs on the host
};

// The sandbox application id of process pid: B_OK with "" for a process on the host, B_OK with the id for
// one in a sandbox. B_BAD_TEAM_ID when the process is gone, B_PERMISSION_DENIED when its root cannot be
// opened, B_BAD_VALUE when its sandbox file is not a readable key file naming a valid id (*why says which).
status_t read_sandbox_app_id(pid_t pid, std::string* app_id, std::string* why = nullptr);
// The id named by the text of a sandbox file; B_BAD_VALUE (with *why) when it names none, or no valid one.
status_t parse_sandbox_info(const std::string& text, std::string* app_id, std::string* why = nullptr);
// An application id as the portals accept one: at most 255 characters, two or more elements separated by
// '.', each of letters, digits, '_' and '-', not empty and not starting with a digit.
bool is_valid_app_id(const std::string& app_id);
