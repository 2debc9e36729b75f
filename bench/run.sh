#!/bin/sh
# Builds the benchmarks in build-bench (release flags of the project: -O2, no -march, -ffp-contract=off) and
# runs them all, printing each program's table at its end. Usage: bench/run.sh [extra Google Benchmark
# flags, e.g. --benchmark_filter=train/fast]. Takes a few minutes; run it on an otherwise idle machine.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOGNIFLUX_WERROR=ON -DCOGNIFLUX_BENCH=ON >/dev/null
cmake --build "$build" --target training_bench think_bench server_bench think_server_bench learn_memory_bench \
  store_bench store_start_bench store_scale_bench fann_peer typed_learn_bench cogniflux-server
echo "== machine"
lscpu | grep -E '^(Model name|CPU\(s\)|Thread\(s\) per core|Core\(s\) per socket|L2 cache|L3 cache):' || true
for program in training_bench think_bench server_bench; do
  echo
  echo "== $program"
  "$build/bench/$program" --benchmark_color=false "$@"
done
# Thinks through the server beside FANN, the envelope beside the typed interface's Think and direct lines, with
# each target's ratio (a plain program: no benchmark flags).
echo
echo "== think_server_bench"
"$build/bench/think_server_bench"
# The peak and after-learn memory of learns through the server, with each target's ratio (a plain program),
# then the peaks of the memory estimate's calibration shapes beside the estimates.
echo
echo "== learn_memory_bench"
"$build/bench/learn_memory_bench"
echo
echo "== learn_memory_bench --calibrate"
"$build/bench/learn_memory_bench" --calibrate
# A learn through the typed interface with its patterns in a memfd, beside the same inline (a plain program).
echo
echo "== typed_learn_bench"
"$build/bench/typed_learn_bench"
# A learn and a think through the local store beside the shared store in PostgreSQL (a plain program; it
# starts and stops a private cluster of its own, on a Unix socket only).
echo
echo "== store_bench"
"$build/bench/store_bench"
# The file store's start-up on 100,000 networks: the catalogue's checks and the reconciliation (a plain
# program; its store is made under $TMPDIR, some hundreds of MiB, and removed at the end).
echo
echo "== store_start_bench"
"$build/bench/store_start_bench"
# The file store of 100,000 networks beside one of 200 and beside the shared store with the same networks, from
# the start to the import (a plain program with a private cluster; its stores are made under $TMPDIR).
echo
echo "== store_scale_bench"
"$build/bench/store_scale_bench"
# Time to the stop and held-out accuracy of a learn beside FANN incremental, FANN RPROP and scikit-learn's
# MLPClassifier on digits, breast cancer and wine (a plain script; it starts a private bus and server).
echo
echo "== training_peers"
/usr/bin/python3 "$root/bench/training_peers.py" --build "$build"
