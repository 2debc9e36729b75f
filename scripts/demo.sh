#!/usr/bin/env bash
# Builds Cogniflux and runs the demo: a private message bus, a server on a temporary data directory, a 2-4-1
# network trained on XOR with `cogniflux learn`, and `cogniflux think` on the four inputs. Installs nothing
# (scripts/install-deps.sh does), touches no desktop session, and stops the bus and the server on every way
# out, failures included.
set -euo pipefail
cd "$(dirname "$0")/.."

# The tests are not built here: their packages come with `scripts/install-deps.sh --all`.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOGNIFLUX_TESTS=OFF
cmake --build build -j "$(nproc)" --target cogniflux cogniflux-server

cli=build/cogniflux
server=build/cogniflux-server
# The bus name the platform kit gives the server's signature (see docs/protocol.md, "Transport").
server_bus_name=org.cogniflux.sig.sapplication_2fx_2dvnd_2eVarlen_5fCogniflux

work=$(mktemp -d "${TMPDIR:-/tmp}/cogniflux-demo.XXXXXX")
bus_pid=
server_pid=
stop_all() {
  local status=$?
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -n "$bus_pid" ] && kill -0 "$bus_pid" 2>/dev/null; then
    kill "$bus_pid" 2>/dev/null || true
    wait "$bus_pid" 2>/dev/null || true
  fi
  if [ "$status" -ne 0 ] && [ -s "$work/server.log" ]; then
    echo "--- server log ---" >&2
    cat "$work/server.log" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# A message bus of our own, standing in for the session bus.
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=1 >"$work/bus.address" 2>"$work/bus.log" &
bus_pid=$!
for _ in $(seq 200); do
  [ -s "$work/bus.address" ] && break
  sleep 0.05
done
[ -s "$work/bus.address" ] || { echo "demo: the message bus did not start" >&2; cat "$work/bus.log" >&2; exit 1; }
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus.address")
export DBUS_SESSION_BUS_ADDRESS

# The server, on a temporary data directory.
"$server" --data-dir "$work/data" 2>"$work/server.log" &
server_pid=$!
started=
for _ in $(seq 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner "string:$server_bus_name" 2>/dev/null | grep -q 'boolean true'; then
    started=1
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$started" ] || { echo "demo: the server did not start" >&2; exit 1; }

run() {
  echo "\$ cogniflux $*"
  "$cli" "$@"
  echo
}
run learn --layers 2,4,1 --learning-rate 0.5 --momentum 0.9 --tolerance 0.1 --seed 42 --max-passes 100000 \
  examples/data/xor.data
run think examples/data/xor-inputs.csv

echo "The server's log:"
sed 's/^/  /' "$work/server.log"

"$cli" quit
wait "$server_pid" 2>/dev/null || true
server_pid=
