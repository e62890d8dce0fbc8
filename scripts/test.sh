#!/usr/bin/env bash
# What CI runs, every compiler warning an error (ZARN_WERROR):
#  1. a Debug build under AddressSanitizer and UndefinedBehaviorSanitizer, with the whole suite;
#  2. an optimised GCC build (Release, -O3), whose optimiser sees what a debug build does not
#     (reads of uninitialised values, overlapping copies), with the whole suite again;
#  3. the fuzz targets, built with clang, each run for a bounded time (once: they are sanitizer
#     builds already).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
jobs=$(nproc)
# ZARN_TEST_TIMEOUT_SCALE (tests/README.md), when set in the environment, lengthens every bound of
# the tests: this configure step takes it for the ctest time-outs, the tests read it as they run.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_SANITIZE=ON -DZARN_WERROR=ON
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 300

cmake -S . -B build/optimised -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_WERROR=ON \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
cmake --build build/optimised -j "$jobs"
ctest --test-dir build/optimised --output-on-failure -j "$jobs" --timeout 300

if [ -n "$(ls fuzz/*_fuzz.cpp 2>/dev/null)" ]; then
  ./scripts/fuzz.sh "${ZARN_FUZZ_SECONDS:-45}"
fi
