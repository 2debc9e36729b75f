/*
 * Writes a bus configuration, runs dbus-daemon on it as a child process and points the session bus
 * variable of this process at the address that the daemon prints. The constructor returns at the
 * first step that fails, leaving the reason in error_ and the environment untouched. The variable
 * is replaced just before ok_ turns true, so ok_ also tells the destructor whether there is
 * anything to restore.
 */
#include "tests/support/private_bus.h"

#include <signal.h>
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kVariable = "DBUS_SESSION_BUS_ADDRESS";

// A session bus as the desktop one is, minus service activation and the system-wide includes.
std::string Configuration(const std::string& socket_path) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path=)" +
         socket_path + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="auth_timeout">240000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_names_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
)";
}

}  // namespace

PrivateBus::PrivateBus() : dir_("cogniflux-bus") {
  const std::string config_path = dir_.File("bus.conf");
  {
    // This scope closes the stream, which flushes the text to disk before the daemon reads the
    // file.
    std::ofstream config(config_path);
    config << Configuration(dir_.File("bus"));
    if (!config) {
      error_ = "cannot write " + config_path;
      return;
    }
  }
  std::string why;
  // With --nofork the daemon stays our direct child, so Pid(), Signal() and Wait() act on the
  // daemon itself.
  if (!daemon_.Start("dbus-daemon", {"--nofork", "--nosyslog", "--config-file=" + config_path, "--print-address=1"},
                     {}, &why)) {
    error_ = why;
    return;
  }
  // The daemon prints its address once it listens.
  if (!daemon_.WaitForOutput("\n", std::chrono::seconds(20))) {
    error_ = "dbus-daemon did not start (" + daemon_.Wait(std::chrono::milliseconds(0)).Describe() +
             "): " + daemon_.Stderr();
    return;
  }
  address_ = daemon_.Stdout();
  address_.erase(address_.find('\n'));
  // Copied before setenv, which may invalidate the pointer from getenv. The optional keeps "was
  // unset" apart from "was empty".
  if (const char* previous = std::getenv(kVariable)) previous_address_ = previous;
  setenv(kVariable, address_.c_str(), 1);
  ok_ = true;
}

PrivateBus::~PrivateBus() {
  Stop();
  if (ok_) {
    if (previous_address_) {
      setenv(kVariable, previous_address_->c_str(), 1);
    } else {
      unsetenv(kVariable);
    }
  }
}

void PrivateBus::Stop() {
  if (!daemon_.Running()) return;
  daemon_.Signal(SIGTERM);
  if (daemon_.Wait(std::chrono::seconds(5)).timed_out) {
    daemon_.Signal(SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait needs no further fallback.
    daemon_.Wait();
  }
}

bool PrivateBus::WaitForName(const std::string& name, std::chrono::milliseconds timeout) const {
  if (!ok_) return false;
  sd_bus* bus = nullptr;
  bool found = false;
  // A connection of its own per call, to address_ and not to the variable, lets threads call this
  // without sharing an sd_bus. The bus client flag makes sd-bus send the Hello that the daemon
  // demands before other calls.
  if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
      sd_bus_start(bus) >= 0) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      sd_bus_message* reply = nullptr;
      int has_owner = 0;
      int rc = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", nullptr, &reply, "s", name.c_str());
      if (rc >= 0) rc = sd_bus_message_read(reply, "b", &has_owner);
      sd_bus_message_unref(reply);
      // A failed call ends the search at once, so a lost bus does not use up the timeout.
      if (rc < 0) break;
      if (has_owner) {
        found = true;
        break;
      }
      // Checked after the question, so a timeout of 0 still asks once.
      if (Clock::now() >= deadline) break;
      // The owner appears in another process; look again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  sd_bus_flush_close_unref(bus);
  return found;
}

}  // namespace test_support
