"""Fixtures of the Python client's tests: a private dbus-daemon for the whole run and, per test, the real
cogniflux-server on it with a fresh data directory.

The programs come from the build tree named by COGNIFLUX_BUILD (default: build/ of the repository); a
missing program fails the test instead of skipping it, so a broken build is never a pass.
"""

import hashlib
import os
import pathlib
import sys

import pytest

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPOSITORY / "python"))

import cogniflux  # noqa: E402
from cogniflux.local import PrivateBus, ServerProcess  # noqa: E402


def build_program(name):
    """The path of a program of the build tree; fails the test when it has not been built."""
    build = pathlib.Path(os.environ.get("COGNIFLUX_BUILD", REPOSITORY / "build"))
    path = build / name
    if not path.is_file():
        pytest.fail(f"{path} is missing: build the tree first (cmake --build {build})")
    return path


@pytest.fixture(scope="session")
def bus_address():
    """The address of a private session bus, also in DBUS_SESSION_BUS_ADDRESS for the whole run."""
    with PrivateBus() as bus:
        yield bus.address


@pytest.fixture
def start_server(bus_address, tmp_path):
    """Starts servers for one test (options as the server's command line); each must end with status 0
    when the test has not stopped it."""
    started = []

    def start(*options, data_dir=None):
        server = ServerProcess(build_program("cogniflux-server"), data_dir or tmp_path / f"data{len(started)}",
                               options)
        started.append(server)
        return server

    yield start
    for server in started:
        if server.process.poll() is None:
            assert server.stop() == 0, server.output()


@pytest.fixture
def server(start_server):
    return start_server()


def signature_of(request):
    """A signature of the test's own (a parametrized test's cases each have one)."""
    name = request.node.name
    return "application/x-vnd.pytest-" + name[:80] + "-" + hashlib.sha256(name.encode()).hexdigest()[:12]


@pytest.fixture
def signature(request):
    return signature_of(request)


@pytest.fixture
def client(server, signature):
    with cogniflux.Client(signature=signature, timeout=30) as c:
        yield c

