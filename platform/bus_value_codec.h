// Moving BBusValues in and out of sd-bus messages. Internal to the platform: the typed bus kit
// (platform/bus_object.cc) reads a call's arguments and writes replies, properties and signals with these.
//
// Thread rules: those of the message (an sd_bus_message is used by the thread that owns its connection).
#pragma once

#include <systemd/sd-bus.h>

#include <vector>

#include "platform/bus_value.h"
#include "platform/support_defs.h"

namespace platform_internal {

// Appends one value at the message's current position. B_BAD_VALUE for a value with none, a string with a
// NUL inside or one that is not UTF-8, a bad object path or signature; the message is then unusable.
status_t append_bus_value(sd_bus_message* m, const BBusValue& value);
// Appends the values one after the other, after checking that their types spell `signature` (B_BAD_TYPE,
// with nothing appended, when they do not).
status_t append_bus_values(sd_bus_message* m, const char* signature, const std::vector<BBusValue>& values);
// Reads the value at the message's current position; B_BAD_VALUE at the end or on a read failure.
status_t read_bus_value(sd_bus_message* m, BBusValue* value);
// Reads every value from the current position to the end of the message.
status_t read_bus_values(sd_bus_message* m, std::vector<BBusValue>* values);

}  // namespace platform_internal
