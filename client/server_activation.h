// Starting the server on demand: asks the session bus to start the service that owns the server's bus name.
//
// When the server is installed with its bus service file (docs/operations.md), the bus can start it on the
// first request; but a client looks the server up before it sends, so it asks the bus to start it first
// (org.freedesktop.DBus.StartServiceByName). On a bus that knows no such service the answer comes at once.
// This is the one place where the client speaks to the bus below the platform kit: sd-bus results are
// turned into status codes here. One call at a time; it opens and closes a connection of its own.
#pragma once

#include <string>

#include "platform/support_defs.h"

namespace client {

// B_OK when the server runs now (started by the bus, or already running); B_NAME_NOT_FOUND when the bus
// knows no service for it; B_TIMED_OUT when it did not start within `timeout` (microseconds;
// B_INFINITE_TIMEOUT for the bus's own limit); another status, with *why set, when the bus refused.
status_t StartServerOnDemand(bigtime_t timeout, std::string* why);

}  // namespace client
