// The server's typed interface, version 1, beside the message envelope: its bus name, paths, interface and
// error names, the states of a learn, and the descriptions (platform/bus_interface.h) from which the server's
// objects are made. dist/org.cogniflux.Cogniflux1.xml is the same interface as introspection data, with its
// documentation; docs/dbus-api.md describes it. A test compares the objects made from these descriptions with
// that file, so the two cannot drift apart.
//
// An incompatible change is not made here: it becomes org.cogniflux.Cogniflux2, served beside this one.
// Constants and pure functions; thread-safe.
#pragma once

#include <string>

#include "platform/bus_interface.h"

namespace protocol {

inline constexpr const char* kCognifluxBusName = "org.cogniflux.Cogniflux1";
inline constexpr const char* kCognifluxPath = "/org/cogniflux/Cogniflux1";
inline constexpr const char* kCognifluxInterface = "org.cogniflux.Cogniflux1";
// A learn job is the object kLearnPathPrefix + N (N from 1), with the interface kLearnInterface.
inline constexpr const char* kLearnInterface = "org.cogniflux.Cogniflux1.Learn";
inline constexpr const char* kLearnPathPrefix = "/org/cogniflux/Cogniflux1/learn/";

// The D-Bus errors of the interface.
inline constexpr const char* kErrorInvalidArgument = "org.cogniflux.Cogniflux1.Error.InvalidArgument";
inline constexpr const char* kErrorNotFound = "org.cogniflux.Cogniflux1.Error.NotFound";
inline constexpr const char* kErrorBusy = "org.cogniflux.Cogniflux1.Error.Busy";
inline constexpr const char* kErrorNotConverged = "org.cogniflux.Cogniflux1.Error.NotConverged";
inline constexpr const char* kErrorCancelled = "org.cogniflux.Cogniflux1.Error.Cancelled";
inline constexpr const char* kErrorAccessDenied = "org.cogniflux.Cogniflux1.Error.AccessDenied";
inline constexpr const char* kErrorTooLarge = "org.cogniflux.Cogniflux1.Error.TooLarge";
inline constexpr const char* kErrorStoreFailed = "org.cogniflux.Cogniflux1.Error.StoreFailed";
inline constexpr const char* kErrorQuitting = "org.cogniflux.Cogniflux1.Error.Quitting";
// The store keeps what it has: storing more would age out a named or pinned network.
inline constexpr const char* kErrorRefused = "org.cogniflux.Cogniflux1.Error.Refused";

// The D-Bus error that answers a typed call whose request the server refused with `text` (the "CognfluxErr" of
// its 'boko'): the error of the first row of one table whose fixed text starts `text` (the whole text, or
// followed by ':' or ' '); InvalidArgument for every other text, which names a field or value of the
// request. docs/dbus-api.md lists the table.
const char* Error_Name_For(const std::string& text);
// The error the server's "Internal error" (memory ran out while it served the call) is answered with.
inline constexpr const char* kErrorNoMemory = "org.freedesktop.DBus.Error.NoMemory";

// The State of a learn job.
inline constexpr const char* kLearnQueued = "queued";
inline constexpr const char* kLearnRunning = "running";
inline constexpr const char* kLearnFinished = "finished";
inline constexpr const char* kLearnFailed = "failed";
inline constexpr const char* kLearnCancelled = "cancelled";
// A job stays readable this long after it ends; its properties announce changes at most this often.
inline constexpr int kLearnKeptSeconds = 300;
inline constexpr int kLearnChangesMilliseconds = 50;

// The hooks that serve the server object's methods. A null hook leaves its method described (introspected)
// but not served: a call gets org.freedesktop.DBus.Error.NotSupported.
struct CognifluxHooks {
  bus_method_hook learn = nullptr;
  bus_method_hook learn_and_wait = nullptr;
  bus_method_hook think = nullptr;
  bus_method_hook evaluate = nullptr;
  bus_method_hook list_networks = nullptr;
  bus_method_hook describe_network = nullptr;
  bus_method_hook export_network = nullptr;
  bus_method_hook import_network = nullptr;
  bus_method_hook remove_network = nullptr;
  bus_method_hook cancel_learns = nullptr;
  bus_method_hook verify_network = nullptr;
  bus_method_hook open_line = nullptr;
  // The networks by a selector (a{sv}: exactly one of "generation" i, "id" s, "name" s), names, pins, the
  // networks kept and the applications.
  bus_method_hook think_network = nullptr;
  bus_method_hook evaluate_network = nullptr;
  bus_method_hook verify_network_by = nullptr;
  bus_method_hook describe_network_by = nullptr;
  bus_method_hook export_network_by = nullptr;
  bus_method_hook remove_network_by = nullptr;
  bus_method_hook tag_network = nullptr;
  bus_method_hook untag_network = nullptr;
  bus_method_hook pin_network = nullptr;
  bus_method_hook set_networks_kept = nullptr;
  bus_method_hook list_applications = nullptr;
};

// The interface of the server object, served with `hooks`; every method asks who calls it
// (B_BUS_METHOD_CALLER_INFO). The object keeps a pointer to the description: keep it as long as the object.
bus_interface_info Cogniflux_Interface(const CognifluxHooks& hooks = {});
// The interface of a learn job, its Cancel served by `cancel` (null: not served yet).
bus_interface_info Learn_Interface(bus_method_hook cancel = nullptr);

}  // namespace protocol
