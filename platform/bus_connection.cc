#include "platform/bus_connection.h"

#include <fcntl.h>

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/bus_name.h"
#include "platform/errors.h"
#include "platform/message.h"
#include "platform/mutex.h"

namespace platform_internal {

namespace {

constexpr const char* kDaemon = "org.freedesktop.DBus";
constexpr const char* kDaemonPath = "/org/freedesktop/DBus";

// How many connections of ended threads are kept for later threads.
constexpr std::size_t kPoolSize = 16;

// Connections of ended threads, kept open for the next threads that need one. Each is idle: no thread holds
// it, nothing is queued on it either way, and it carries nothing but what opening it set up.
class BusPool {
 public:
  // An idle connection to `address` that is still open, or nullptr. Connections to another address, ones
  // that have ended, and ones of another process are dropped on the way.
  sd_bus* Take(const std::string& address);
  // Keeps `bus` (which the calling thread will not use again) when it is open and there is room; closes it
  // otherwise.
  void Give(sd_bus* bus, const std::string& address);

 private:
  struct Idle {
    sd_bus* bus;
    std::string address;
    pid_t pid;  // the process that opened it; a forked child must not use its parent's connection
  };

  BMutex mutex_;
  std::vector<Idle> idle_ GUARDED_BY(mutex_);  // at most kPoolSize
};

// Never destroyed: threads may end, and give their connection back, while static objects are destroyed.
BusPool& Pool() {
  static BusPool* const pool = new BusPool;
  return *pool;
}

// Handles what has arrived on an idle connection (signals such as NameAcquired, replies that came after
// their call gave up, calls to objects it does not have, which sd-bus answers with an error) and sends what
// is queued. False when the connection has ended or fails.
bool Settle(sd_bus* bus) {
  int r = 0;
  do {
    r = sd_bus_process(bus, nullptr);
  } while (r > 0);
  if (r >= 0) r = sd_bus_flush(bus);
  return r >= 0 && sd_bus_is_open(bus) > 0;
}

sd_bus* BusPool::Take(const std::string& address) {
  for (;;) {
    Idle entry;
    {
      BMutexLocker lock(mutex_);
      if (idle_.empty()) return nullptr;
      entry = std::move(idle_.back());
      idle_.pop_back();
    }
    if (entry.pid != getpid()) continue;  // the parent's: neither used nor closed here
    // Settle reads the socket, so a bus that has gone away is seen here, not at the first send.
    if (entry.address == address && Settle(entry.bus)) return entry.bus;
    sd_bus_flush_close_unref(entry.bus);
  }
}

void BusPool::Give(sd_bus* bus, const std::string& address) {
  if (bus == nullptr) return;
  if (Settle(bus)) {
    BMutexLocker lock(mutex_);
    if (idle_.size() < kPoolSize) {
      idle_.push_back({bus, address, getpid()});
      return;
    }
  }
  sd_bus_flush_close_unref(bus);
}

// A thread's own connection, given to the pool when the thread ends.
struct ThreadBus {
  sd_bus* bus = nullptr;
  std::string address;  // DBUS_SESSION_BUS_ADDRESS when it was opened
  ~ThreadBus() { Pool().Give(bus, address); }
};

thread_local ThreadBus t_bus;
thread_local const std::string* t_loop_name = nullptr;

std::string SessionAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr ? address : "";
}

bool ErrorIs(const sd_bus_error* error, const char* name) { return sd_bus_error_has_name(error, name) > 0; }

}  // namespace

status_t open_session_bus(sd_bus** bus) {
  sd_bus* opened = nullptr;
  int r = sd_bus_open_user(&opened);
  if (r >= 0) {
    // sd_bus_open_user returns before the bus has answered; a call shows whether it is really there.
    const char* unique = nullptr;
    r = sd_bus_get_unique_name(opened, &unique);
  }
  if (r < 0) {
    sd_bus_flush_close_unref(opened);
    return B_BUS_ERROR;
  }
  *bus = opened;
  return B_OK;
}

status_t thread_bus(sd_bus** bus) {
  std::string address = SessionAddress();
  if (t_bus.bus != nullptr && (t_bus.address != address || sd_bus_is_open(t_bus.bus) <= 0)) {
    sd_bus_flush_close_unref(t_bus.bus);
    t_bus.bus = nullptr;
  }
  if (t_bus.bus == nullptr) {
    t_bus.bus = Pool().Take(address);
    if (t_bus.bus == nullptr) {
      status_t status = open_session_bus(&t_bus.bus);
      if (status != B_OK) return status;
    }
    t_bus.address = address;
  }
  *bus = t_bus.bus;
  return B_OK;
}

void set_loop_of_this_thread(const std::string* unique_name) { t_loop_name = unique_name; }

bool is_loop_of_this_thread(const std::string& unique_name) {
  return t_loop_name != nullptr && *t_loop_name == unique_name;
}

status_t status_from_bus(int result, const sd_bus_error* error) {
  if (error != nullptr && sd_bus_error_is_set(error)) {
    if (ErrorIs(error, SD_BUS_ERROR_SERVICE_UNKNOWN) || ErrorIs(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
      return B_BAD_TEAM_ID;
    }
    if (ErrorIs(error, SD_BUS_ERROR_NO_REPLY) || ErrorIs(error, SD_BUS_ERROR_TIMEOUT)) {
      return B_TIMED_OUT;
    }
    if (ErrorIs(error, kMalformedMessageError) || ErrorIs(error, SD_BUS_ERROR_INVALID_ARGS)) return B_BAD_VALUE;
    if (ErrorIs(error, SD_BUS_ERROR_LIMITS_EXCEEDED)) return B_MESSAGE_TOO_LARGE;
    if (ErrorIs(error, SD_BUS_ERROR_ACCESS_DENIED)) return B_PERMISSION_DENIED;
    if (ErrorIs(error, SD_BUS_ERROR_NO_MEMORY)) return B_NO_MEMORY;
    return B_BUS_ERROR;
  }
  if (result >= 0) return B_OK;
  status_t status = status_from_errno(-result);
  return status == B_ERROR ? B_BUS_ERROR : status;
}

status_t append_wire_message(sd_bus_message* m, const BMessage& message) {
  int r = sd_bus_message_append(m, "u", message.what);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(suaay)");
  const char* name = nullptr;
  type_code type = 0;
  int32 count = 0;
  for (int32 i = 0; r >= 0 && message.GetInfo(B_ANY_TYPE, i, &name, &type, &count) == B_OK; ++i) {
    r = sd_bus_message_open_container(m, 'r', "suaay");
    if (r >= 0) r = sd_bus_message_append(m, "su", name, type);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "ay");
    for (int32 k = 0; r >= 0 && k < count; ++k) {
      const void* data = nullptr;
      ssize_t size = 0;
      message.FindData(name, type, k, &data, &size);
      r = sd_bus_message_append_array(m, 'y', data, static_cast<size_t>(size));
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  // sd-bus refuses names that are not valid UTF-8 with -EINVAL: the message cannot travel.
  return r < 0 ? status_from_bus(r) : B_OK;
}

status_t read_wire_message(sd_bus_message* m, WireMessage* wire, const char* signature) {
  if (sd_bus_message_has_signature(m, signature) <= 0) return B_BAD_VALUE;
  WireMessage result;
  int r = sd_bus_message_read(m, "u", &result.what);
  if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "(suaay)");
  while (r >= 0) {
    r = sd_bus_message_enter_container(m, 'r', "suaay");
    if (r <= 0) break;
    WireField field;
    const char* name = nullptr;
    r = sd_bus_message_read(m, "su", &name, &field.type);
    if (r >= 0) {
      field.name = name;
      r = sd_bus_message_enter_container(m, 'a', "ay");
    }
    while (r >= 0) {
      const void* data = nullptr;
      size_t size = 0;
      r = sd_bus_message_read_array(m, 'y', &data, &size);
      if (r <= 0) break;
      field.items.emplace_back(static_cast<const char*>(data), size);
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);  // aay
    if (r >= 0) r = sd_bus_message_exit_container(m);  // struct
    result.fields.push_back(std::move(field));
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);  // a(suaay)
  if (r < 0) return B_BAD_VALUE;
  *wire = std::move(result);
  return B_OK;
}

status_t read_line_descriptor(sd_bus_message* m, int* fd) {
  *fd = -1;
  int r = sd_bus_message_enter_container(m, 'a', "h");
  int received = -1;
  int count = 0;
  while (r > 0) {
    int each = -1;
    r = sd_bus_message_read(m, "h", &each);
    if (r > 0) {
      received = each;
      ++count;
    }
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r < 0 || count > 1) return B_BAD_REPLY;
  if (count == 0) return B_OK;
  // The message owns what it received: the line takes a copy of its own.
  *fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
  return *fd >= 0 ? B_OK : status_from_errno(errno);
}

status_t append_line_descriptor(sd_bus_message* m, int fd) {
  int r = sd_bus_message_open_container(m, 'a', "h");
  if (r >= 0 && fd >= 0) r = sd_bus_message_append(m, "h", fd);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r < 0 ? status_from_bus(r) : B_OK;
}

status_t list_queued_owners(sd_bus* bus, const std::string& name, std::vector<std::string>* owners) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kDaemon, kDaemonPath, kDaemon, "ListQueuedOwners", &error, &reply, "s",
                             name.c_str());
  status_t status = B_OK;
  owners->clear();
  if (r < 0) {
    // Nobody owns the name: an empty list, not a failure.
    status = ErrorIs(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ? B_OK : status_from_bus(r, &error);
  } else {
    char** names = nullptr;
    r = sd_bus_message_read_strv(reply, &names);
    if (r < 0) {
      status = B_BAD_REPLY;
    } else {
      for (char** p = names; p != nullptr && *p != nullptr; ++p) {
        owners->emplace_back(*p);
        std::free(*p);
      }
      std::free(names);
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return status;
}

status_t start_service(sd_bus* bus, const std::string& name, bigtime_t timeout) {
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &call, kDaemon, kDaemonPath, kDaemon, "StartServiceByName");
  if (r >= 0) r = sd_bus_message_append(call, "su", name.c_str(), 0u);
  if (r >= 0) {
    // sd-bus reads 0 as its default limit.
    const uint64_t usec = timeout == B_INFINITE_TIMEOUT ? 0 : static_cast<uint64_t>(timeout > 0 ? timeout : 1);
    r = sd_bus_call(bus, call, usec, &error, &reply);
  }
  status_t status = B_OK;
  if (r < 0) {
    status = ErrorIs(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ? B_NAME_NOT_FOUND : status_from_bus(r, &error);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  return status;
}

status_t name_owner(sd_bus* bus, const std::string& name, std::string* unique_name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kDaemon, kDaemonPath, kDaemon, "GetNameOwner", &error, &reply, "s", name.c_str());
  status_t status = B_OK;
  if (r < 0) {
    status = ErrorIs(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ? B_NAME_NOT_FOUND : status_from_bus(r, &error);
  } else {
    const char* owner = nullptr;
    if (sd_bus_message_read(reply, "s", &owner) < 0) {
      status = B_BAD_REPLY;
    } else {
      *unique_name = owner;
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return status;
}

status_t connection_pid(sd_bus* bus, const std::string& unique_name, pid_t* pid) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kDaemon, kDaemonPath, kDaemon, "GetConnectionUnixProcessID", &error, &reply, "s",
                             unique_name.c_str());
  status_t status = B_OK;
  if (r < 0) {
    status = ErrorIs(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ? B_NAME_NOT_FOUND : status_from_bus(r, &error);
  } else {
    uint32_t value = 0;
    if (sd_bus_message_read(reply, "u", &value) < 0) {
      status = B_BAD_REPLY;
    } else {
      *pid = static_cast<pid_t>(value);
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return status;
}

}  // namespace platform_internal
