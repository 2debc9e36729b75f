"""A private session bus and a server process on it: for tests, benchmarks and trying the client out
without touching the user's own session bus and store.

    with cogniflux.local.PrivateBus():                       # DBUS_SESSION_BUS_ADDRESS points at it inside
        with cogniflux.local.ServerProcess("build/cogniflux-server", data_dir="/tmp/cfx"):
            ...                                              # Clients made here talk to that server
"""

import os
import subprocess
import tempfile
import time

from jeepney import DBusAddress, MessageType, new_method_call
from jeepney.bus_messages import DBus
from jeepney.io.blocking import open_dbus_connection

from . import interface
from .errors import CognifluxError


class PrivateBus:
    """A dbus-daemon of its own (the session bus's configuration, on a socket in a temporary directory);
    while entered, DBUS_SESSION_BUS_ADDRESS is its address."""

    def __init__(self):
        self._directory = tempfile.TemporaryDirectory(prefix="cogniflux-bus-")
        socket = os.path.join(self._directory.name, "socket")
        self._daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nosyslog",
                                         f"--address=unix:path={socket}", "--print-address=1"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self._daemon.stdout.readline().strip()
        if not self.address:
            self._daemon.kill()
            raise CognifluxError("dbus-daemon did not start: it printed no address")
        self._previous = None

    def __enter__(self):
        self._previous = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.address
        return self

    def __exit__(self, *exc):
        if self._previous is None:
            os.environ.pop("DBUS_SESSION_BUS_ADDRESS", None)
        else:
            os.environ["DBUS_SESSION_BUS_ADDRESS"] = self._previous
        self.close()
        return False

    def close(self):
        self._daemon.terminate()
        self._daemon.wait(timeout=10)
        self._daemon.stdout.close()
        self._directory.cleanup()


class ServerProcess:
    """A cogniflux-server process on the session bus of DBUS_SESSION_BUS_ADDRESS, with the data directory
    `data_dir` and further command-line `options`; its output goes to data_dir/server.log. Returns from the
    constructor once the server's message loop answers on its typed interface (its store is ready then)."""

    def __init__(self, program, data_dir, options=(), start_timeout=30.0):
        self.data_dir = str(data_dir)
        self.log_path = os.path.join(self.data_dir, "server.log")
        os.makedirs(self.data_dir, exist_ok=True)
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen([str(program), "--data-dir", self.data_dir, *options], stdout=log,
                                            stderr=subprocess.STDOUT)
        try:
            self._wait_until_serving(start_timeout)
        except BaseException:
            self.stop()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def output(self):
        """What the server wrote so far."""
        with open(self.log_path) as log:
            return log.read()

    def stop(self, signal_number=15, timeout=60.0):
        """Ends the server with `signal_number` (SIGTERM by default) and gives its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal_number)
        return self.process.wait(timeout=timeout)

    def _wait_until_serving(self, timeout):
        deadline = time.monotonic() + timeout
        with open_dbus_connection("SESSION") as conn:
            while True:
                if self.process.poll() is not None:
                    raise CognifluxError(f"the server ended at start:\n{self.output()}")
                owner = conn.send_and_get_reply(DBus().GetNameOwner(interface.SERVICE), timeout=10)
                if owner.header.message_type != MessageType.error:
                    version = new_method_call(DBusAddress(interface.OBJECT_PATH, bus_name=owner.body[0],
                                                          interface=interface.PROPERTIES), "Get", "ss",
                                              (interface.INTERFACE, "Version"))
                    answer = conn.send_and_get_reply(version, timeout=30)
                    if answer.header.message_type == MessageType.method_return:
                        return
                if time.monotonic() >= deadline:
                    raise CognifluxError(f"the server did not answer within {timeout:g} s:\n{self.output()}")
                time.sleep(0.02)
