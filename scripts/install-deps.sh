#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and benchmark Cogniflux.
# Safe to run again: apt-get leaves installed packages alone. Uses sudo when not root.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config
  # libraries the server and client link
  libsystemd-dev libsqlite3-dev libcli11-dev
  # nettle: the SHA-256 of a training's data digest
  nettle-dev
  # JSON: a network's lineage as the management requests give it, read back on import
  nlohmann-json3-dev
  # the message bus the server speaks on, and the daemon the tests start privately
  dbus-daemon
  # the typed interface: gdbus-codegen checks dist/org.cogniflux.Cogniflux1.xml, and the tests call the typed
  # objects from a bubblewrap sandbox to see the caller recognised by its sandbox's application id
  libglib2.0-dev-bin bubblewrap
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libfann-dev
  # libcrypto: the lineage tests check the data digest against a second SHA-256
  libssl-dev
  # the shared network store: libpq for the server, and the PostgreSQL server the store tests start privately
  postgresql-15 libpq-dev
  # sanitizers and fuzzing
  clang libclang-rt-14-dev
  # the manual pages, written from the programs' --help at build time, and a shell to try the completion in
  help2man bash-completion
  # pictures: the client's tests parse its SVG with Python's XML parser and render it with rsvg-convert
  python3 librsvg2-bin
  # the Python client (D-Bus in pure Python, arrays), its tests, and its scikit-learn estimators
  python3-jeepney python3-numpy python3-pytest python3-sklearn
)

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${packages[@]}"
