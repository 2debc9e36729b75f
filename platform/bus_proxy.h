// BBusProxy: the calling side of the typed bus kit. A plain connection to the session bus that owns no name
// and exports nothing, from which a program calls the methods of another's typed objects with BBusValue
// arguments (platform/bus_value.h), reads their properties, and watches their signals.
//
// A call waits for its answer: the method's results, or the D-Bus error it was answered with (its name and
// its text, as the callee gave them). Signals that match a watch and arrive while a call waits are kept and
// given to the watch's handler, in the order they came, by the next Dispatch or Wait; so a watch added before
// a call sees every signal the callee sends after answering it.
//
// Thread rules: one proxy is used by one thread at a time (the connection is its own). The handlers run on
// that thread, inside Dispatch and Wait.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/bus_value.h"
#include "platform/support_defs.h"

struct sd_bus;

// The answer of a call.
struct BBusAnswer {
  std::vector<BBusValue> values;  // the results of a method return
  std::string error_name;         // empty for a method return, else the D-Bus error's name
  std::string error_message;      // the error's text
  bool IsError() const { return !error_name.empty(); }
};

// A signal as a watch sees it.
struct BBusSignal {
  std::string sender;  // the unique name it came from
  std::string path;
  std::string interface;
  std::string member;
  std::vector<BBusValue> arguments;
};

// What a watch matches; an empty member matches any. `path_namespace` matches the path and every path below.
struct BBusMatch {
  std::string sender;  // a well-known or unique name
  std::string path;
  std::string path_namespace;
  std::string interface;
  std::string member;
};

class BBusProxy {
 public:
  using SignalHandler = std::function<void(const BBusSignal& signal)>;

  // Opens its own connection to the session bus. Check InitCheck: B_BUS_ERROR when there is no bus.
  BBusProxy();
  ~BBusProxy();
  BBusProxy(const BBusProxy&) = delete;
  BBusProxy& operator=(const BBusProxy&) = delete;

  status_t InitCheck() const { return bus_ != nullptr ? B_OK : B_BUS_ERROR; }
  // The connection's unique name ("" before it is open).
  std::string UniqueName() const;

  // Calls `member` with `arguments` (each of its own type, appended as given) and waits up to `timeout`
  // microseconds (B_INFINITE_TIMEOUT: as long as the callee takes). B_OK once an answer came: *answer holds
  // the results or the error. Otherwise nothing came: B_BAD_VALUE for an argument that cannot travel (*why
  // names it), B_TIMED_OUT, B_MESSAGE_TOO_LARGE for a call past the bus's limit, B_BUS_ERROR when the
  // connection failed. An answer the bus daemon gave (no owner of `destination`, or org.freedesktop.DBus.Error.NoReply for a callee
  // that left the bus before it answered) is an error answer.
  status_t Call(const char* destination, const char* path, const char* interface, const char* member,
                const std::vector<BBusValue>& arguments, bigtime_t timeout, BBusAnswer* answer,
                std::string* why = nullptr);
  // org.freedesktop.DBus.Properties.Get: *answer holds the property's value (not wrapped in a variant) as its
  // one value, or the error. Returns as Call.
  status_t GetProperty(const char* destination, const char* path, const char* interface, const char* name,
                       bigtime_t timeout, BBusAnswer* answer);

  // Gives every signal matching `match` to `handler` from now on. B_BAD_VALUE for a match the bus refuses.
  status_t Watch(const BBusMatch& match, SignalHandler handler);

  // Runs the handlers of the signals that have arrived, without waiting.
  status_t Dispatch();
  // Dispatches, then waits up to `timeout` for something more on the bus or for `extra_fd` (>= 0) to become
  // readable, and dispatches again. B_OK when something came or was dispatched (or extra_fd is readable),
  // B_TIMED_OUT when nothing did, B_BUS_ERROR when the connection ended.
  status_t Wait(bigtime_t timeout, int extra_fd = -1);

  // True when `name` has an owner on the bus now.
  bool HasOwner(const char* name);
  // Asks the bus to start the service of `name` (StartServiceByName): B_OK when it runs, B_NAME_NOT_FOUND
  // when the bus knows no service of that name, B_TIMED_OUT when it did not start within `timeout`.
  status_t StartService(const char* name, bigtime_t timeout);

 private:
  struct WatchSlot;

  sd_bus* bus_ = nullptr;
  std::vector<std::unique_ptr<WatchSlot>> watches_;
};
