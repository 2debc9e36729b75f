/*
 * Makes method calls and receives signals over one sd-bus session connection, turning typed values
 * into messages and back. A call has its arguments checked and appended, then blocks in
 * sd_bus_call; the reply is decoded into the answer, or its error is copied there. Signals take
 * the other way: Watch registers a match, and while Dispatch processes the connection, also on
 * behalf of Wait, the match's callback decodes the message and runs the stored handler. The
 * connection pointer is null when opening failed, so it is tested before the bus is used.
 */
#include "platform/bus_proxy.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/bus_connection.h"
#include "platform/bus_value_codec.h"
#include "platform/os.h"

struct BBusProxy::WatchSlot {
  sd_bus_slot* slot = nullptr;
  // sd-bus keeps a raw pointer to this member as the callback's userdata, so a WatchSlot must not
  // move while its slot lives. The destructor's body runs before the members go, so the match is
  // dropped before its handler.
  SignalHandler handler;
  ~WatchSlot() { sd_bus_slot_unref(slot); }
};

namespace {

std::string Text(const char* text) { return text != nullptr ? text : ""; }

// The match rule of `match`, its values quoted.
std::string Rule(const BBusMatch& match) {
  std::string rule = "type='signal'";
  auto add = [&rule](const char* key, const std::string& value) {
    // An empty field adds nothing: a match with only the member Changed becomes
    // type='signal',member='Changed'.
    if (!value.empty()) rule += std::string(",") + key + "='" + value + "'";
  };
  add("sender", match.sender);
  add("path", match.path);
  add("path_namespace", match.path_namespace);
  add("interface", match.interface);
  add("member", match.member);
  return rule;
}

// sd-bus reads 0 as its default of 25 s; "as long as it takes" is a year here.
constexpr uint64_t kForever = 365ull * 24 * 3600 * 1'000'000;

uint64_t Microseconds(bigtime_t timeout) {
  // The floor of 1 keeps a zero or negative timeout from becoming the 0 that means the default.
  return timeout == B_INFINITE_TIMEOUT ? kForever : uint64_t(std::max<bigtime_t>(timeout, 1));
}

}  // namespace

BBusProxy::BBusProxy() {
  if (platform_internal::open_session_bus(&bus_) != B_OK) bus_ = nullptr;
}

BBusProxy::~BBusProxy() {
  watches_.clear();
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

std::string BBusProxy::UniqueName() const {
  const char* unique = nullptr;
  if (bus_ == nullptr || sd_bus_get_unique_name(bus_, &unique) < 0) return "";
  return Text(unique);
}

status_t BBusProxy::Call(const char* destination, const char* path, const char* interface, const char* member,
                         const std::vector<BBusValue>& arguments, bigtime_t timeout, BBusAnswer* answer,
                         std::string* why) {
  *answer = BBusAnswer();
  if (bus_ == nullptr) return B_BUS_ERROR;
  for (const BBusValue& argument : arguments) {
    // Checking all arguments before a message exists leaves nothing to release here, and *why
    // already has the checker's text.
    if (check_bus_value(argument, why) != B_OK) return B_BAD_VALUE;
  }
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &call, destination, path, interface, member);
  if (r < 0) return B_BAD_VALUE;
  for (const BBusValue& argument : arguments) {
    if (platform_internal::append_bus_value(call, argument) != B_OK) {
      sd_bus_message_unref(call);
      if (why != nullptr) *why = "an argument of type " + argument.Signature() + " does not travel";
      return B_BAD_VALUE;
    }
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const bigtime_t started = system_time();
  r = sd_bus_call(bus_, call, Microseconds(timeout), &error, &reply);
  sd_bus_message_unref(call);
  status_t status = B_OK;
  // A call that timed out here and the bus daemon's NoReply for a callee that left the bus without answering
  // both end the call with ETIMEDOUT: only the first comes once the whole timeout has passed.
  const bool timed_out = r == -ETIMEDOUT && system_time() - started >= bigtime_t(Microseconds(timeout));
  if (r < 0) {
    // Tested before the error, because sd-bus may fill that in for a local timeout too. With a
    // timeout of 2 s, an ETIMEDOUT after 0.3 s passes on to the next branch and becomes an error
    // answer.
    if (timed_out) {
      status = B_TIMED_OUT;
    } else if (sd_bus_error_is_set(&error)) {
      // An answer: the callee's error, or the bus daemon's for the callee.
      answer->error_name = Text(error.name);
      answer->error_message = Text(error.message);
    } else if (r == -ETIMEDOUT) {
      status = B_TIMED_OUT;
    } else if (r == -ENOBUFS || r == -EMSGSIZE) {
      status = B_MESSAGE_TOO_LARGE;
    } else {
      status = B_BUS_ERROR;
    }
  } else if (platform_internal::read_bus_values(reply, &answer->values) != B_OK) {
    // The callee did answer, so the status stays B_OK and the failure is told as an error answer.
    answer->error_name = SD_BUS_ERROR_INCONSISTENT_MESSAGE;
    answer->error_message = std::string("the answer to ") + member + " does not read";
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return status;
}

status_t BBusProxy::GetProperty(const char* destination, const char* path, const char* interface, const char* name,
                                bigtime_t timeout, BBusAnswer* answer) {
  status_t status = Call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                         {BBusValue::String(interface), BBusValue::String(name)}, timeout, answer);
  if (status != B_OK || answer->IsError()) return status;
  // Get answers with one variant; any other shape becomes an error answer, so a caller that sees
  // no error finds exactly one value.
  if (answer->values.size() != 1 || answer->values[0].Type() != 'v') {
    answer->values.clear();
    answer->error_name = SD_BUS_ERROR_INCONSISTENT_MESSAGE;
    answer->error_message = std::string("the property ") + name + " does not read";
    return B_OK;
  }
  // ItemAt returns a copy, so the list can be replaced from its own content.
  answer->values = {answer->values[0].ItemAt(0)};
  return B_OK;
}

namespace {

// Runs inside sd_bus_process. Returning 0 on both paths lets other matches see the signal and
// keeps an unreadable one from ending the dispatch.
int On_Signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  BBusSignal signal;
  signal.sender = Text(sd_bus_message_get_sender(m));
  signal.path = Text(sd_bus_message_get_path(m));
  signal.interface = Text(sd_bus_message_get_interface(m));
  signal.member = Text(sd_bus_message_get_member(m));
  if (platform_internal::read_bus_values(m, &signal.arguments) != B_OK) return 0;  // a signal that does not read
  (*static_cast<BBusProxy::SignalHandler*>(userdata))(signal);
  return 0;
}

}  // namespace

status_t BBusProxy::Watch(const BBusMatch& match, SignalHandler handler) {
  if (bus_ == nullptr) return B_BUS_ERROR;
  auto watch = std::make_unique<WatchSlot>();
  watch->handler = std::move(handler);
  if (sd_bus_add_match(bus_, &watch->slot, Rule(match).c_str(), On_Signal, &watch->handler) < 0) return B_BAD_VALUE;
  watches_.push_back(std::move(watch));
  return B_OK;
}

status_t BBusProxy::Dispatch() {
  if (bus_ == nullptr) return B_BUS_ERROR;
  for (;;) {
    // A positive result means work was done and more may be pending; 0 means the queue is drained.
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return B_BUS_ERROR;
    if (r == 0) return B_OK;
  }
}

status_t BBusProxy::Wait(bigtime_t timeout, int extra_fd) {
  // Messages that sd-bus already read from the socket, for instance during a call, would not wake
  // poll, so they are handled first.
  if (Dispatch() != B_OK) return B_BUS_ERROR;
  int fd = sd_bus_get_fd(bus_);
  int events = sd_bus_get_events(bus_);
  uint64_t bus_timeout = UINT64_MAX;
  sd_bus_get_timeout(bus_, &bus_timeout);
  if (fd < 0 || events < 0) return B_BUS_ERROR;
  // Fractions of a millisecond are cut: 1500 microseconds wait 1 ms, 999 do not wait at all.
  int wait_ms = timeout == B_INFINITE_TIMEOUT ? -1 : int(std::max<bigtime_t>(0, timeout) / 1000);
  if (bus_timeout != UINT64_MAX) {
    // The bus's timeout is a point of CLOCK_MONOTONIC, in microseconds.
    timespec clock = {};
    clock_gettime(CLOCK_MONOTONIC, &clock);
    const uint64_t now = uint64_t(clock.tv_sec) * 1'000'000 + uint64_t(clock.tv_nsec) / 1000;
    const int bus_ms = bus_timeout > now ? int(std::min<uint64_t>((bus_timeout - now) / 1000, INT32_MAX)) : 0;
    // The nearer limit wins: 500 ms asked and 120 ms from the bus give 120.
    wait_ms = wait_ms < 0 ? bus_ms : std::min(wait_ms, bus_ms);
  }
  pollfd fds[2] = {{fd, short(events), 0}, {extra_fd, POLLIN, 0}};
  const int r = poll(fds, extra_fd >= 0 ? 2 : 1, wait_ms);
  if (r < 0 && errno != EINTR) return B_BUS_ERROR;
  // Also runs after a poll that timed out, so that sd-bus can act on its own deadline.
  if (Dispatch() != B_OK) return B_BUS_ERROR;
  if (sd_bus_is_open(bus_) <= 0) return B_BUS_ERROR;
  return r > 0 ? B_OK : B_TIMED_OUT;
}

bool BBusProxy::HasOwner(const char* name) {
  std::string owner;
  return bus_ != nullptr && platform_internal::name_owner(bus_, name, &owner) == B_OK;
}

status_t BBusProxy::StartService(const char* name, bigtime_t timeout) {
  if (bus_ == nullptr) return B_BUS_ERROR;
  return platform_internal::start_service(bus_, name, timeout);
}
