#!/usr/bin/env bash
# What CI runs, every compiler warning an error (ZARN_WERROR):
#  1. a clang Debug build under AddressSanitizer and UndefinedBehaviorSanitizer, with the whole
#     suite;
#  2. an optimised GCC build (-O2) under ThreadSanitizer, with the whole suite again: GCC's
#     optimiser sees what a debug build does not (reads of uninitialised values, overlapping
#     copies), and ThreadSanitizer sees every race and lock-order inversion the suite reaches;
#  3. the fuzz targets, built with clang, each run for a bounded time (once: they are sanitizer
#     builds already): the message target 30 s, the others 10 s each.
# A sanitizer report in any process (the tool and the simulator run as child processes of the
# end-to-end tests) fails the run, also where the test itself did not look at the exit status:
# every report is written to a file of its own under build/<config>/sanitizer-reports.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
jobs=$(nproc)

# Fails when any process of the run wrote a sanitizer report.
check_reports() {
  local dir=$1
  if [ -n "$(ls -A "$dir" 2>/dev/null)" ]; then
    for f in "$dir"/*; do
      echo "---- $f" >&2
      head -n 60 "$f" >&2
    done
    echo "sanitizer reports in $dir" >&2
    exit 1
  fi
}

# ZARN_TEST_TIMEOUT_SCALE (tests/README.md), when set in the environment, lengthens every bound of
# the tests: each configure step takes it for the ctest time-outs, the tests read it as they run.
asan_reports=$PWD/build/asan/sanitizer-reports
# Line tables only: the reports need file and line, not a debugger's full information, which costs
# compile and link time.
CC=clang CXX=clang++ cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_SANITIZE=ON \
  -DZARN_WERROR=ON "-DCMAKE_C_FLAGS_DEBUG=-O0 -gline-tables-only" "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -gline-tables-only"
cmake --build build/asan -j "$jobs"
rm -rf "$asan_reports" && mkdir -p "$asan_reports"
status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:log_path=$asan_reports/asan \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$asan_reports/ubsan \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 300 || status=$?
check_reports "$asan_reports"
[ "$status" -eq 0 ] || exit "$status"

# -g1: line tables for the reports, without the full debug information's compile time. The tests
# themselves at -O1: GCC spends most of this build optimising them, for nothing they check.
tsan_reports=$PWD/build/tsan/sanitizer-reports
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_TSAN=ON -DZARN_WERROR=ON \
  -DZARN_TEST_OPTIMIZE=-O1 \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
cmake --build build/tsan -j "$jobs"
rm -rf "$tsan_reports" && mkdir -p "$tsan_reports"
# Without address-space randomisation: ThreadSanitizer's fixed memory layout can collide with
# the randomised mappings of newer kernels.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$tsan_reports/tsan \
  setarch "$(uname -m)" -R ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 300 || status=$?
check_reports "$tsan_reports"
[ "$status" -eq 0 ] || exit "$status"

if [ -n "$(ls fuzz/*_fuzz.cpp 2>/dev/null)" ]; then
  # Briefly: the long runs are recorded in the README.
  ZARN_FUZZ_OTHER_SECONDS=${ZARN_FUZZ_OTHER_SECONDS:-10} ./scripts/fuzz.sh "${ZARN_FUZZ_SECONDS:-30}"
fi
