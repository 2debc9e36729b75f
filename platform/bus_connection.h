// The platform's edge to sd-bus: connections to the session bus, moving messages between sd-bus and the
// plain wire form (platform/message_codec.h), the bus daemon's name queries, and the translation of sd-bus
// failures into status_t. Internal to the platform: other code uses BApplication, BMessenger and be_roster.
//
// Thread rules: an sd_bus connection must only ever be used by one thread at a time. thread_bus() gives the
// calling thread a connection of its own on first use; it is replaced when DBUS_SESSION_BUS_ADDRESS has
// changed or the connection has ended. When the thread ends, its connection goes to a process-wide pool of
// at most 16 idle connections (or is closed when the pool is full), and a later thread's first thread_bus()
// takes one from there instead of opening a new one, which spares it the authentication and Hello. A pooled
// connection is handed to one thread at a time; before it is kept, and again before it is handed out, what
// has arrived on it is handled and what is queued is sent, and one that has ended (its bus went away) or
// that was opened for another address or by another process is closed or dropped instead. Such a connection
// carries no match, no slot and no object: thread_bus() connections are only ever used for calls and sends,
// and the loop marker below belongs to the thread, not to its connection.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <string>
#include <vector>

#include "platform/bus_name.h"
#include "platform/message_codec.h"
#include "platform/support_defs.h"

class BMessage;

namespace platform_internal {

// Opens a new connection to the session bus (DBUS_SESSION_BUS_ADDRESS, else the user's runtime bus) and
// waits until the bus has accepted it. B_BUS_ERROR if there is no bus to talk to. The caller owns *bus
// (close with sd_bus_flush_close_unref).
status_t open_session_bus(sd_bus** bus);
// The calling thread's own connection (see above); owned by the thread until it ends. The caller adds no
// match, slot or object to it.
status_t thread_bus(sd_bus** bus);

// The unique bus name of the application whose loop runs on the calling thread (nullptr: none). Run sets
// it, so that a synchronous send from a loop to itself, which could never be answered, is refused.
void set_loop_of_this_thread(const std::string* unique_name);
bool is_loop_of_this_thread(const std::string& unique_name);

// A negative sd-bus return value, with the D-Bus error it came with (if any), as a status.
status_t status_from_bus(int result, const sd_bus_error* error = nullptr);

// Appends what-code and field array ("ua(suaay)") to a message being built.
status_t append_wire_message(sd_bus_message* m, const BMessage& message);
// Reads a "ua(suaay)" body, or the message at the start of a body of `signature`. B_BAD_VALUE if the body has
// another signature or cannot be read.
status_t read_wire_message(sd_bus_message* m, WireMessage* wire, const char* signature = kDeliverSignature);

// Reads the descriptor array ("ah") that follows the message of an OpenLine answer: *fd is a close-on-exec
// copy of its descriptor, or -1 when it is empty. B_BAD_REPLY when it is missing or holds more than one.
status_t read_line_descriptor(sd_bus_message* m, int* fd);
// Appends that array: empty when fd < 0, else a copy of fd (sd-bus copies it; the caller keeps fd).
status_t append_line_descriptor(sd_bus_message* m, int fd);

// The unique names of the connections that own or queue for `name`, the primary owner first (empty when
// nobody does).
status_t list_queued_owners(sd_bus* bus, const std::string& name, std::vector<std::string>* owners);
// The primary owner of `name`; B_NAME_NOT_FOUND when nobody owns it.
status_t name_owner(sd_bus* bus, const std::string& name, std::string* unique_name);
// The Unix process id of a connection; B_NAME_NOT_FOUND when it is gone.
status_t connection_pid(sd_bus* bus, const std::string& unique_name, pid_t* pid);
// Asks the bus to start the service that owns `name` (StartServiceByName) and waits up to `timeout`
// microseconds (B_INFINITE_TIMEOUT: the bus's own limit). B_OK when it runs now; B_NAME_NOT_FOUND when the
// bus knows no service for the name; B_TIMED_OUT when it did not start in time.
status_t start_service(sd_bus* bus, const std::string& name, bigtime_t timeout);

}  // namespace platform_internal
