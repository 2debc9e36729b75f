// PrivateBus: a dbus-daemon of the test's own, standing in for the session bus.
//
// The constructor writes a small session-bus configuration into a temporary directory (one unix socket there,
// every name may be owned, no service activation, the session bus's generous limits), starts
// `dbus-daemon --nofork --print-address=1`, waits until the daemon has printed its address (it is then
// listening), and sets DBUS_SESSION_BUS_ADDRESS for this process, so everything that opens "the session bus"
// opens this one. Nothing depends on a desktop session. The destructor stops and reaps the daemon and puts the
// variable back as it was.
//
// Thread rules: make and destroy a PrivateBus while no other thread of the process reads the environment (in
// practice: before a test starts its threads and after it joins them). Address() and WaitForName() may be
// called from any thread.
//
// Use it per test (a member of a fixture) or once per test program:
//   ::testing::Environment* const bus_environment =
//       ::testing::AddGlobalTestEnvironment(new test_support::PrivateBusEnvironment);
// (tests/support/private_bus_environment.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace test_support {

class PrivateBus {
 public:
  PrivateBus();   // starts the daemon; check ok()
  ~PrivateBus();  // Stop(), then restores DBUS_SESSION_BUS_ADDRESS
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // True once the daemon runs and the address is set; otherwise error() says why.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // The daemon's address, e.g. "unix:path=/tmp/cogniflux-bus.ab12/bus,guid=...".
  const std::string& Address() const { return address_; }
  pid_t Pid() const { return daemon_.Pid(); }

  // Stops the daemon now (SIGTERM, then SIGKILL if it lingers) and reaps it: for tests of a lost bus.
  // Clients connected to it see their connection end. The environment variable stays set. Idempotent.
  void Stop();

  // Waits until some connection owns the well-known `name` on this bus (asks NameHasOwner again every few
  // milliseconds); false when `timeout` passes first or the bus cannot be reached.
  bool WaitForName(const std::string& name, std::chrono::milliseconds timeout) const;

 private:
  TempDir dir_;
  ChildProcess daemon_;
  std::string address_;
  std::string error_;
  bool ok_ = false;
  std::optional<std::string> previous_address_;  // DBUS_SESSION_BUS_ADDRESS before we set it
};

}  // namespace test_support
