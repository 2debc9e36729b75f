// BusTestClient: a plain sd-bus connection to the private bus, standing for another application that calls a
// typed object: calls (waiting or not), property reads, and the signals it has seen.
//
// Used from one thread (the test's). The signals are recorded as they arrive while the client waits.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bus_value.h"
#include "platform/bus_value_codec.h"
#include "tests/platform/test_app.h"

namespace messaging_test {

// An answer: its values, or the D-Bus error it was.
struct BusAnswer {
  bool arrived = false;
  std::vector<BBusValue> values;
  std::string error_name;  // empty for a method return
  std::string error_message;
  std::string sender;  // the unique name the answer came from
};

// A signal as it was seen.
struct SeenSignal {
  std::string path;
  std::string interface;
  std::string member;
  std::vector<BBusValue> values;
};

class BusTestClient {
 public:
  BusTestClient() {
    if (sd_bus_open_user(&bus_) < 0) bus_ = nullptr;
    const char* unique = nullptr;
    if (bus_ != nullptr && sd_bus_get_unique_name(bus_, &unique) < 0) {
      sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
    }
  }
  ~BusTestClient() {
    for (sd_bus_slot* slot : slots_) sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus_);  // before the answers go: an unanswered call still points at its own
    for (Pending* pending : pending_) delete pending;
  }
  BusTestClient(const BusTestClient&) = delete;
  BusTestClient& operator=(const BusTestClient&) = delete;

  bool ok() const { return bus_ != nullptr; }
  sd_bus* bus() const { return bus_; }

  // Calls and waits for the answer.
  BusAnswer Call(const std::string& destination, const std::string& path, const std::string& interface,
                 const std::string& member, const std::vector<BBusValue>& arguments = {}) {
    const BusAnswer* answer = Start(destination, path, interface, member, arguments);
    Pump([answer] { return answer->arrived; });
    return *answer;
  }
  // Sends the call and returns at once; the answer fills in while the client pumps.
  const BusAnswer* Start(const std::string& destination, const std::string& path, const std::string& interface,
                         const std::string& member, const std::vector<BBusValue>& arguments = {}) {
    Pending* pending = new Pending;
    pending_.push_back(pending);
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &call, destination.c_str(), path.c_str(), interface.c_str(),
                                           member.c_str());
    for (const BBusValue& argument : arguments) {
      if (r >= 0 && platform_internal::append_bus_value(call, argument) != B_OK) r = -EINVAL;
    }
    if (r >= 0) r = sd_bus_call_async(bus_, nullptr, call, OnAnswer, pending, 60 * 1000 * 1000);
    sd_bus_message_unref(call);
    if (r < 0) {
      pending->answer.arrived = true;
      pending->answer.error_name = "client: the call could not be sent";
    }
    return &pending->answer;
  }

  // Records every signal that matches `rule` from now on.
  void Watch(const std::string& rule) {
    sd_bus_slot* slot = nullptr;
    ASSERT_GE(sd_bus_add_match(bus_, &slot, rule.c_str(), OnSignal, this), 0) << rule;
    slots_.push_back(slot);
  }
  const std::vector<SeenSignal>& signals() const { return signals_; }
  // Pumps until a recorded signal satisfies `wanted`; false after the patience runs out.
  bool WaitForSignal(const std::function<bool(const SeenSignal&)>& wanted) {
    return Pump([&] {
      for (const SeenSignal& seen : signals_) {
        if (wanted(seen)) return true;
      }
      return false;
    });
  }

  // Handles what arrives until `done` holds; false when the patience runs out first.
  bool Pump(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return false;
      if (r > 0) continue;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      sd_bus_wait(bus_, 100 * 1000);
    }
    return true;
  }

 private:
  struct Pending {
    BusAnswer answer;
  };

  static int OnAnswer(sd_bus_message* m, void* userdata, sd_bus_error*) {
    BusAnswer& answer = static_cast<Pending*>(userdata)->answer;
    answer.arrived = true;
    answer.sender = sd_bus_message_get_sender(m) != nullptr ? sd_bus_message_get_sender(m) : "";
    if (sd_bus_message_is_method_error(m, nullptr) > 0) {
      const sd_bus_error* error = sd_bus_message_get_error(m);
      answer.error_name = error->name;
      answer.error_message = error->message != nullptr ? error->message : "";
    } else if (platform_internal::read_bus_values(m, &answer.values) != B_OK) {
      answer.error_name = "client: the answer does not read";
    }
    return 0;
  }
  static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    SeenSignal seen;
    auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
    seen.path = text(sd_bus_message_get_path(m));
    seen.interface = text(sd_bus_message_get_interface(m));
    seen.member = text(sd_bus_message_get_member(m));
    platform_internal::read_bus_values(m, &seen.values);
    static_cast<BusTestClient*>(userdata)->signals_.push_back(std::move(seen));
    return 0;
  }

  sd_bus* bus_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  std::vector<Pending*> pending_;
  std::vector<SeenSignal> signals_;
};

}  // namespace messaging_test
