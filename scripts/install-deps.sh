#!/usr/bin/env bash
# Installs the Debian 12 packages Cogniflux needs, and only those that are missing: a package already
# installed is left as it is (never upgraded), so a running bus or database cluster is not restarted.
#
#   scripts/install-deps.sh         what building the server and the client and running the demo need
#   scripts/install-deps.sh --all   and what the tests, the fuzzers, the benchmarks and the packaging need
#
# Uses sudo when not root. Safe to run again: with nothing missing it asks apt for nothing.
set -euo pipefail

all=false
case "${1:-}" in
  "") ;;
  --all) all=true ;;
  *) echo "usage: $0 [--all]" >&2; exit 2 ;;
esac

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config
  # libraries the server and client link
  libsystemd-dev libsqlite3-dev libcli11-dev
  # nettle: the SHA-256 of a training's data digest
  nettle-dev
  # JSON: a network's lineage as the management requests give it, read back on import
  nlohmann-json3-dev
  # libpq: the server's shared network store in PostgreSQL
  libpq-dev
  # cpp-httplib: the server's optional HTTP endpoint of its metrics (--metrics-address)
  libcpp-httplib-dev
  # the message bus the server speaks on, and the daemon the demo starts privately
  dbus-daemon
)
if $all; then
  packages+=(
    # tests and benchmarks
    googletest libgtest-dev libgmock-dev libbenchmark-dev libfann-dev
    # the file store's test of the system calls a listing makes counts them with strace
    strace
    # libcrypto: the lineage tests check the data digest against a second SHA-256
    libssl-dev
    # the PostgreSQL server the store tests start privately
    postgresql-15
    # sanitizers and fuzzing
    clang libclang-rt-14-dev
    # the manual pages, written from the programs' --help at build time, and a shell to try the completion in
    help2man bash-completion
    # pictures: the client's tests parse its SVG with Python's XML parser and render it with rsvg-convert
    python3 librsvg2-bin
    # the Python client (D-Bus in pure Python, arrays), its tests, and its scikit-learn estimators
    python3-jeepney python3-numpy python3-pytest python3-sklearn
    # the typed interface: gdbus-codegen checks dist/org.cogniflux.Cogniflux1.xml, and the tests call the typed
    # objects from a bubblewrap sandbox to see the caller recognised by its sandbox's application id
    libglib2.0-dev-bin bubblewrap
    # the clients of docs/dbus-api.md run as tests: gjs runs the GJS client (examples/gjs), and libglib2.0-dev
    # gives gio-2.0's headers and pkg-config file, which the C client on gdbus-codegen's proxy compiles against
    # (examples/gdbus-codegen)
    gjs libglib2.0-dev
    # the Debian packages: debhelper builds them (the Python client with pybuild), lintian checks them
    debhelper dpkg-dev lintian dh-python pybuild-plugin-pyproject python3-all python3-setuptools
  )
fi

missing=()
for package in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" != installed ]; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: every package is installed already"
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
"${sudo[@]}" apt-get update
# --no-upgrade: a missing package's dependencies that are installed stay at their version where they can.
"${sudo[@]}" apt-get install -y --no-install-recommends --no-upgrade "${missing[@]}"
