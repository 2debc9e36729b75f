// cfx_client: one bus connection acting for one application, with its blocking calls of the typed interface
// and the learn jobs it follows; and the cfx_error helpers its functions share.
//
// Thread rules: a client, its connection and its jobs are one thread's at a time (sd-bus connections are
// not shared between threads). The client owns its connection and its signal matches; the caller owns the
// jobs, which the client only lists by path so that its signals reach them.
#pragma once

#include <systemd/sd-bus.h>

#include <functional>
#include <map>
#include <string>

#include "cogniflux-1/cogniflux.h"
#include "protocol/cogniflux1_interface.h"

struct cfx_client {
  sd_bus* bus = nullptr;
  std::string application;
  std::map<std::string, cfx_job*> jobs;  // by object path; not owned
  sd_bus_slot* finished_match = nullptr;
  sd_bus_slot* changed_match = nullptr;
  sd_bus_slot* owner_match = nullptr;
  bool dispatching = false;  // inside cfx_client_dispatch, so inside a callback when one runs
};

namespace cfx_internal {

// The interface's names, as protocol/ describes them for every end.
inline constexpr const char* kBusName = protocol::kCognifluxBusName;
inline constexpr const char* kPath = protocol::kCognifluxPath;
inline constexpr const char* kInterface = protocol::kCognifluxInterface;
inline constexpr const char* kLearnInterface = protocol::kLearnInterface;
inline constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kNoMemory = protocol::kErrorNoMemory;

// Puts name and message into *error (when not null), replacing what it held. Returns `code`.
int Set_Error(cfx_error* error, int code, const char* name, const std::string& message);
// The error of a failed bus operation: the D-Bus error when one is set, else the errno's name and text.
int Set_Bus_Error(cfx_error* error, int code, const sd_bus_error* bus_error);
// An argument the caller got wrong: -EINVAL with org.freedesktop.DBus.Error.InvalidArgs naming it.
int Invalid_Argument(cfx_error* error, const std::string& message);

// Appends the call's arguments after the application.
using Appender = std::function<int(sd_bus_message*)>;

// Calls `member` of the server object with the application and what `append` adds, and waits up to
// `timeout` microseconds (0: sd-bus's default, UINT64_MAX: no limit). On success *reply is the answer,
// owned by the caller (sd_bus_message_unref). Returns 0 or a negative errno with *error filled.
int Call(cfx_client* client, const char* member, const Appender& append, uint64_t timeout, sd_bus_message** reply,
         cfx_error* error);

// Checks a flat vector argument given as pointer and count.
bool Vector_Ok(const double* values, size_t count);
// Appends an ad.
int Append_Doubles(sd_bus_message* message, const double* values, size_t count);

// The learn's arguments after the application: settings, inputs and outputs, each checked first.
int Check_Learn_Arguments(const cfx_settings* settings, const double* inputs, size_t input_count,
                          const double* outputs, size_t output_count, cfx_error* error);
Appender Learn_Arguments(const cfx_settings* settings, const double* inputs, size_t input_count,
                         const double* outputs, size_t output_count);

// Called by cfx_client_free: the jobs no longer call back, and the client's matches go.
void Detach_Jobs(cfx_client* client);

}  // namespace cfx_internal
