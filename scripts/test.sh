#!/usr/bin/env bash
# Builds Cogniflux and runs every test suite, checks the locking annotations, runs the suite under the
# sanitizers, then the fuzzers.
#
#   1. release   build/        RelWithDebInfo, warnings as errors: every test
#      python    build/        the Python client's tests (tests/python, pytest under /usr/bin/python3) against
#                              the release tree's server and command-line client
#   2. tsa       build-tsa/    clang's thread-safety analysis (-Wthread-safety -Werror, -O0, no debug info):
#                              builds every target, benchmarks included; building is the check, nothing runs
#   3. asan      build-asan/   AddressSanitizer + UndefinedBehaviorSanitizer (GCC): every test
#      clang-asan build-clang-asan/
#                              the same built by clang, whose UndefinedBehaviorSanitizer checks more (an
#                              offset applied to a null pointer, for one): every test
#   4. tsan      build-tsan/   ThreadSanitizer: the tests that run threads, buses and servers
#   5. fuzz      build-fuzz/   clang + libFuzzer: each fuzz target for FUZZ_SECONDS (default 30), side by side
#   6. package   a temporary directory: the Debian packages built from the committed files, checked by
#                lintian, installed, the server started by D-Bus activation and used, then purged
#                (scripts/package-test.sh; needs root or sudo without a password)
#
# Any failing test, any sanitizer report (of a test or of a server it started) and any fuzzer finding fails
# the run, and so does any access or call that the locking annotations (platform/thread_annotations.h) do not
# allow. Run only some stages with `scripts/test.sh release asan` etc. FUZZ_SECONDS=60 fuzzes longer;
# BUILD_PREFIX=build-mine puts the trees in build-mine, build-mine-asan, ... instead; JOBS=6 builds and tests
# with 6 jobs instead of one per processor.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
prefix=${BUILD_PREFIX:-build}
fuzz_seconds=${FUZZ_SECONDS:-30}
fuzz_targets=(wire_message line_frame line_stream network_file pattern_record data_file request_ledger
              typed_arguments)
# Test folders (and labels) whose tests run threads, a bus or a server: the TSan stage builds and runs these.
tsan_areas=(support training platform server store e2e client load reliability libcogniflux)

# The sanitizer and fuzz trees are compiled with -O1 and line tables only (-g1): reports still name file and
# line, and the builds take half the time of -O2 -g.
checked_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
               "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

stage() { printf '\n==== %s ====\n' "$*"; }

# Runs ctest on a build tree with the given extra arguments; a sanitizer report written to $reports (by a
# test or by any program it started) fails the stage even when every test passed.
run_ctest() {
  local dir=$1 reports=$2
  shift 2
  local status=0
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "$@" || status=$?
  if compgen -G "$reports/*" > /dev/null; then
    echo "sanitizer reports in $reports:"
    cat "$reports"/*
    return 1
  fi
  return "$status"
}

fresh_reports() {
  rm -rf "$1"
  mkdir -p "$1"
}

release() {
  stage "release build and tests ($prefix/)"
  cmake -S . -B "$prefix" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOGNIFLUX_WERROR=ON -DCOGNIFLUX_TESTS=ON
  cmake --build "$prefix" -j "$jobs"
  ctest --test-dir "$prefix" --output-on-failure -j "$jobs" --timeout 300
}

python() {
  stage "Python client tests against $prefix/"
  cmake -S . -B "$prefix" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOGNIFLUX_WERROR=ON -DCOGNIFLUX_TESTS=ON
  cmake --build "$prefix" -j "$jobs" --target cogniflux-server cogniflux
  # Debian's interpreter, which has jeepney, numpy, pytest and scikit-learn (another python3 on PATH may not).
  local status=0
  COGNIFLUX_BUILD="$PWD/$prefix" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python || status=$?
  # pytest exits 5 when it collected no test: a suite that went missing must not pass.
  if [ "$status" -eq 5 ]; then
    echo "pytest collected no test in tests/python"
    return 1
  fi
  return "$status"
}

# Nothing of this tree runs, so it is built at -O0 without debug information: the quickest clang build.
tsa() {
  stage "clang thread-safety analysis build ($prefix-tsa/)"
  CC=clang CXX=clang++ cmake -S . -B "$prefix-tsa" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-O0 \
    -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCOGNIFLUX_WERROR=ON -DCOGNIFLUX_THREAD_SAFETY=ON -DCOGNIFLUX_BENCH=ON
  cmake --build "$prefix-tsa" -j "$jobs"
}

# Builds the tree $1 with AddressSanitizer + UndefinedBehaviorSanitizer, with the compiler of CC and CXX (a
# tree keeps the compiler it was first configured with), and runs every test in it.
asan_tree() {
  local dir=$1
  cmake -S . -B "$dir" -G Ninja "${checked_flags[@]}" -DCOGNIFLUX_WERROR=ON -DCOGNIFLUX_ASAN=ON
  cmake --build "$dir" -j "$jobs"
  local reports=$PWD/$dir/sanitizer-reports
  fresh_reports "$reports"
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:strict_string_checks=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    run_ctest "$dir" "$reports"
}

asan() {
  stage "AddressSanitizer + UndefinedBehaviorSanitizer build and tests, GCC ($prefix-asan/)"
  asan_tree "$prefix-asan"
}

clang-asan() {
  stage "AddressSanitizer + UndefinedBehaviorSanitizer build and tests, clang ($prefix-clang-asan/)"
  CC=clang CXX=clang++ asan_tree "$prefix-clang-asan"
}

tsan() {
  stage "ThreadSanitizer build and the concurrent tests ($prefix-tsan/)"
  cmake -S . -B "$prefix-tsan" -G Ninja "${checked_flags[@]}" -DCOGNIFLUX_WERROR=ON -DCOGNIFLUX_TSAN=ON
  local targets=() labels
  for area in "${tsan_areas[@]}"; do
    [ -f "tests/$area/CMakeLists.txt" ] && targets+=("tests/$area/all")
  done
  # The test folders' targets bring what they run (cogniflux-server, cogniflux) as dependencies.
  cmake --build "$prefix-tsan" -j "$jobs" --target "${targets[@]}"
  labels=$(IFS='|'; echo "^(${tsan_areas[*]})\$")
  local reports=$PWD/$prefix-tsan/sanitizer-reports
  fresh_reports "$reports"
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 log_path=$reports/tsan" \
    run_ctest "$prefix-tsan" "$reports" -L "$labels"
}

fuzz() {
  stage "fuzz targets, ${fuzz_seconds} s each ($prefix-fuzz/)"
  CC=clang CXX=clang++ cmake -S . -B "$prefix-fuzz" -G Ninja "${checked_flags[@]}" -DCOGNIFLUX_FUZZ=ON
  cmake --build "$prefix-fuzz" -j "$jobs" --target "${fuzz_targets[@]/#/fuzz_}"
  local pids=() failed=0 target
  rm -rf "$prefix-fuzz/runs"
  for target in "${fuzz_targets[@]}"; do
    local run="$prefix-fuzz/runs/$target"
    mkdir -p "$run/corpus" "$run/artifacts"
    local seeds=("tests/fuzz/corpus/$target")
    [ -d "tests/fuzz/regressions/$target" ] && seeds+=("tests/fuzz/regressions/$target")
    # New inputs go to the run's own corpus; the repository's seeds are only read.
    ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
      "$prefix-fuzz/fuzz/fuzz_$target" -max_total_time="$fuzz_seconds" -timeout=25 -rss_limit_mb=2048 \
      -malloc_limit_mb=512 -print_final_stats=1 -artifact_prefix="$run/artifacts/" \
      "$run/corpus" "${seeds[@]}" > "$run/log" 2>&1 &
    pids+=($!)
  done
  local i
  for i in "${!fuzz_targets[@]}"; do
    target=${fuzz_targets[$i]}
    if wait "${pids[$i]}"; then
      printf 'fuzz_%-15s %12s executions, no finding\n' "$target" \
        "$(sed -n 's/^stat::number_of_executed_units: //p' "$prefix-fuzz/runs/$target/log")"
    else
      failed=1
      echo "fuzz_$target FOUND A PROBLEM (inputs in $prefix-fuzz/runs/$target/artifacts/):"
      tail -n 60 "$prefix-fuzz/runs/$target/log"
    fi
  done
  return "$failed"
}

package() {
  stage "Debian packages: built, checked by lintian, installed, started by activation, used, purged"
  JOBS=$jobs scripts/package-test.sh
}

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(release python tsa asan clang-asan tsan fuzz package)
timings=()
for s in "${stages[@]}"; do
  case $s in
    release | python | tsa | asan | clang-asan | tsan | fuzz | package) ;;
    *) echo "unknown stage: $s (release, python, tsa, asan, clang-asan, tsan, fuzz, package)" >&2; exit 2 ;;
  esac
  started=$SECONDS
  "$s"
  timings+=("$s $((SECONDS - started)) s")
done
stage "all stages passed: $(IFS=','; echo "${timings[*]}" | sed 's/,/, /g'); ${SECONDS} s in all"
