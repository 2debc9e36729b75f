/*
 * Makes one blocking StartServiceByName call on a user bus connection of its own and sorts the
 * outcome into status codes. Once the bus is open, a negative r skips the remaining steps and
 * falls through to the shared sorting and cleanup, so the messages and the connection are released
 * whichever step failed.
 */
#include "client/server_activation.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>

#include "platform/bus_name.h"
#include "platform/errors.h"
#include "server/protocol.h"

namespace client {

status_t StartServerOnDemand(bigtime_t timeout, std::string* why) {
  std::string name;
  status_t status = bus_name_for_signature(protocol::kServerSignature, &name);
  if (status != B_OK) return status;
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) {
    *why = std::string("cannot reach the session bus: ") + std::strerror(-r);
    return status_from_errno(-r);
  }
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "StartServiceByName");
  if (r >= 0) r = sd_bus_message_append(call, "su", name.c_str(), 0u);
  if (r >= 0) {
    // sd-bus reads 0 as its default limit, so 0 is passed only for B_INFINITE_TIMEOUT; a timeout
    // of 0 or below becomes 1 microsecond instead of turning into that longer wait.
    const uint64_t usec = timeout == B_INFINITE_TIMEOUT ? 0 : static_cast<uint64_t>(timeout > 0 ? timeout : 1);
    r = sd_bus_call(bus, call, usec, &error, &reply);
  }
  if (r >= 0) {
    status = B_OK;
  } else if (sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.ServiceUnknown")) {
    status = B_NAME_NOT_FOUND;
  } else if (r == -ETIMEDOUT || sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NoReply") ||
             sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.TimedOut")) {
    status = B_TIMED_OUT;
  } else {
    *why = error.message != nullptr ? error.message : std::strerror(-r);
    status = status_from_errno(-r);
  }
  // The unref calls accept null, which is what `call` or `reply` still holds when an earlier step
  // failed.
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return status;
}

}  // namespace client
