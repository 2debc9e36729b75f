"""Fixtures of the Python client's tests: a private dbus-daemon for the whole run and, per test, the real
cogniflux-server on it with a fresh data directory.

The programs come from the build tree named by COGNIFLUX_BUILD (default: build/ of the repository); a
missing program fails the test instead of skipping it, so a broken build is never a pass.
"""

import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPOSITORY / "python"))

import cogniflux  # noqa: E402
from cogniflux import wire  # noqa: E402

def build_program(name):
    """The path of a program of the build tree; fails the test when it has not been built."""
    build = pathlib.Path(os.environ.get("COGNIFLUX_BUILD", REPOSITORY / "build"))
    path = build / name
    if not path.is_file():
        pytest.fail(f"{path} is missing: build the tree first (cmake --build {build})")
    return path


@pytest.fixture(scope="session")
def bus_address(tmp_path_factory):
    """The address of a private session bus, also put in DBUS_SESSION_BUS_ADDRESS for the run."""
    directory = tmp_path_factory.mktemp("bus")
    # The session bus's own configuration, listening on a socket of ours instead of its usual address.
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nosyslog",
                               f"--address=unix:path={directory / 'socket'}", "--print-address=1"],
                              stdout=subprocess.PIPE, text=True)
    address = daemon.stdout.readline().strip()
    assert address, "dbus-daemon did not print its address"
    previous = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
    yield address
    if previous is None:
        del os.environ["DBUS_SESSION_BUS_ADDRESS"]
    else:
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = previous
    daemon.terminate()
    daemon.wait(timeout=10)


class Server:
    """A cogniflux-server process on the private bus, with its own data directory."""

    def __init__(self, data_dir, options=()):
        self.data_dir = data_dir
        self.log = open(data_dir / "server.log", "w+")
        self.process = subprocess.Popen([str(build_program("cogniflux-server")), "--data-dir", str(data_dir),
                                         *options], stdout=self.log, stderr=subprocess.STDOUT)
        self.wait_until_serving()

    def wait_until_serving(self, timeout=30):
        """Waits until the server's message loop acknowledges a message (its store is ready then)."""
        with Raw() as raw:
            deadline = time.monotonic() + timeout
            while True:
                assert self.process.poll() is None, f"the server ended at start:\n{self.output()}"
                if raw.server_owner() is not None:
                    answer = raw.deliver(wire.Message(wire.four_cc("ping")))
                    assert answer.what == wire.ACKNOWLEDGEMENT, answer
                    return
                assert time.monotonic() < deadline, f"the server did not take its name:\n{self.output()}"
                time.sleep(0.02)

    def output(self):
        self.log.flush()
        return (self.data_dir / "server.log").read_text()

    def stop(self, sig=signal.SIGTERM):
        """Ends the server with `sig` and gives its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        status = self.process.wait(timeout=60)
        self.log.close()
        return status


class Raw:
    """A bare bus connection without a name, for calls a client application does not make."""

    def __init__(self):
        from jeepney.io.blocking import open_dbus_connection

        self.conn = open_dbus_connection("SESSION")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.conn.close()

    def server_owner(self):
        from jeepney import MessageType
        from jeepney.bus_messages import DBus

        reply = self.conn.send_and_get_reply(DBus().GetNameOwner(wire.bus_name(wire.SERVER_SIGNATURE)), timeout=10)
        return None if reply.header.message_type == MessageType.error else reply.body[0]

    def deliver(self, message, expect_reply=True):
        from jeepney import DBusAddress, new_method_call
        from jeepney.low_level import MessageFlag

        call = new_method_call(DBusAddress("/", bus_name=wire.bus_name(wire.SERVER_SIGNATURE),
                                           interface=wire.INTERFACE), wire.METHOD, wire.BODY_SIGNATURE,
                               message.body())
        if not expect_reply:
            call.header.flags |= MessageFlag.no_reply_expected
            self.conn.send(call)
            return None
        return wire.Message.from_body(self.conn.send_and_get_reply(call, timeout=30).body)


@pytest.fixture
def server(bus_address, tmp_path):
    """A fresh server for one test; it must end with status 0 when the test has not stopped it."""
    running = Server(tmp_path)
    yield running
    if running.process.poll() is None:
        assert running.stop() == 0, running.output()


@pytest.fixture
def client(server, request):
    """A Client under a signature of the test's own."""
    with cogniflux.Client(signature=f"application/x-vnd.pytest-{request.node.name}"[:200], timeout=30) as c:
        yield c
