#!/usr/bin/env bash
# Builds the Debian packages from the committed tree, checks them with lintian, installs them on this
# machine, starts the installed server by D-Bus activation on a private bus and uses it from the installed
# clients (the command-line client, the Python package and, when the library is packaged, a C program built
# with nothing but pkg-config), then purges the packages and checks that nothing they installed is left.
#
#   scripts/package-test.sh            as root, or as a user that may run sudo without a password
#
# The packages are built in a copy of the files git tracks (so a build tree or an uncommitted file cannot
# slip into them), with the system's own tools first on PATH. lintian's errors fail the run; its warnings
# and notes are printed. Refuses to run when any of the packages is installed already: the purge at the
# end would remove what the machine's owner installed.
set -euo pipefail
cd "$(dirname "$0")/.."
source_root=$(pwd)

export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export DEBIAN_FRONTEND=noninteractive
unset PYTHONPATH PYTHONHOME VIRTUAL_ENV

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif sudo -n true 2>/dev/null; then
  sudo=(sudo -n)
else
  echo "package-test: installing the packages needs root or sudo without a password" >&2
  exit 1
fi

packages=()
while read -r name; do
  packages+=("$name")
done < <(sed -n 's/^Package: //p' debian/control)

for package in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ]; then
    echo "package-test: $package is installed already; remove it first (this test purges what it installs)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/cogniflux-package.XXXXXX")
chmod 755 "$work"
bus_pid=
installed=false
finish() {
  local status=$?
  if [ -n "$bus_pid" ]; then
    pkill -TERM -f '^/usr/bin/cogniflux-server' 2>/dev/null || true
    kill "$bus_pid" 2>/dev/null || true
    wait "$bus_pid" 2>/dev/null || true
  fi
  if $installed; then
    "${sudo[@]}" apt-get purge -y -q "${packages[@]}" >/dev/null 2>&1 || true
  fi
  if [ "$status" -ne 0 ] && [ -s "$work/server.log" ]; then
    echo "--- server log ---" >&2
    tail -50 "$work/server.log" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

step() { printf 'package-test: %s\n' "$*"; }

step "building ${packages[*]}"
mkdir "$work/src"
git ls-files -z | xargs -0 cp --parents -t "$work/src"
(cd "$work/src" && dpkg-buildpackage -us -uc -b -j"${JOBS:-$(nproc)}" >"$work/build.log" 2>&1) || {
  tail -40 "$work/build.log" >&2
  exit 1
}
debs=()
for package in "${packages[@]}"; do
  deb=$(ls "$work"/"${package}"_*.deb)
  debs+=("$deb")
done

step "lintian"
# lintian exits non-zero on an error; its warnings and notes are listed for the reader.
lintian --tag-display-limit 0 --display-info "$work"/*.changes | tee "$work/lintian.txt"

step "installing"
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${debs[@]}" >"$work/install.log" 2>&1 || {
  tail -40 "$work/install.log" >&2
  exit 1
}
installed=true
dpkg-query -L "${packages[@]}" | sort -u >"$work/files.txt"

# A private session bus that finds its services where the installed files are (the standard session
# service directories), and a home directory of its own, where the activated server keeps its store.
mkdir -p "$work/home"
chmod 777 "$work/home"
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"
unset XDG_RUNTIME_DIR
dbus-daemon --session --nofork --print-address=3 3>"$work/bus.address" 2>"$work/server.log" &
bus_pid=$!
for _ in $(seq 100); do
  [ -s "$work/bus.address" ] && break
  sleep 0.05
done
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus.address")
export DBUS_SESSION_BUS_ADDRESS
if pgrep -f '^/usr/bin/cogniflux-server' >/dev/null; then
  echo "package-test: a server from /usr/bin runs already" >&2
  exit 1
fi

step "D-Bus activation of org.cogniflux.Cogniflux1"
version=$(busctl --user --timeout=30 get-property org.cogniflux.Cogniflux1 /org/cogniflux/Cogniflux1 \
          org.cogniflux.Cogniflux1 Version)
echo "the activated server answers: Version $version"
server_exe=$(readlink "/proc/$(pgrep -f '^/usr/bin/cogniflux-server' | head -1)/exe")
[ "$server_exe" = /usr/bin/cogniflux-server ] || { echo "package-test: the activated server is $server_exe" >&2; exit 1; }

step "the Python client"
cd "$work"
python3 - <<'EOF'
import cogniflux
assert cogniflux.__file__.startswith("/usr/lib/python3/dist-packages/"), cogniflux.__file__
with cogniflux.Client(signature="application/x-vnd.package-test") as client:
    reply = client.learn([[0, 0], [0, 1], [1, 0], [1, 1]], [[0], [1], [1], [0]], layers=[2, 4, 1],
                         learning_rate=0.5, momentum=0.9, tolerance=0.1, seed=42)
    outputs = client.think([[0, 0], [0, 1], [1, 0], [1, 1]])
    rounded = [round(float(row[0])) for row in outputs]
    assert rounded == [0, 1, 1, 0], outputs
    print("python client: XOR learned,", rounded)
EOF

step "the command-line client"
printf '0,0\n0,1\n1,0\n1,1\n' >"$work/xor-inputs.csv"
cogniflux think --as application/x-vnd.package-test "$work/xor-inputs.csv"
for page in cogniflux cogniflux-server; do
  [ -s "/usr/share/man/man1/$page.1.gz" ] || { echo "package-test: no manual page $page(1)" >&2; exit 1; }
done

if pkg-config --exists cogniflux-1 2>/dev/null; then
  step "a C program built with pkg-config alone"
  # shellcheck disable=SC2046
  cc -o "$work/example" "$source_root/examples/c/example.c" $(pkg-config --cflags --libs cogniflux-1)
  "$work/example" | tee "$work/example.out"
  grep -q '^OK' "$work/example.out"
  # The installed library exports its cfx_ functions and nothing else.
  library=$(pkg-config --variable=libdir cogniflux-1)/libcogniflux.so.1
  others=$(nm -D --defined-only "$library" | awk '{print $3}' | grep -v -e '^cfx_' -e '^COGNIFLUX_1$' || true)
  [ -z "$others" ] || { echo "package-test: $library exports more than cfx_: $others" >&2; exit 1; }
fi

step "purging"
pkill -TERM -f '^/usr/bin/cogniflux-server' || true
for _ in $(seq 100); do
  pgrep -f '^/usr/bin/cogniflux-server' >/dev/null || break
  sleep 0.1
done
"${sudo[@]}" apt-get purge -y -q "${packages[@]}" >"$work/purge.log" 2>&1
installed=false
left=()
while read -r path; do
  # Directories the packages share with the system (/usr, /usr/share/man, ...) stay; every file goes.
  if [ -e "$path" ] && ! [ -d "$path" ]; then
    left+=("$path")
  elif [ -d "$path" ] && [[ "$path" == *cogniflux* ]]; then
    left+=("$path")
  fi
done <"$work/files.txt"
if [ ${#left[@]} -gt 0 ]; then
  echo "package-test: left after the purge: ${left[*]}" >&2
  exit 1
fi
step "passed: $(wc -l <"$work/files.txt") paths installed, none left after the purge"
