#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole
# test suite; then builds the fuzz targets with clang and runs each for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
jobs=$(nproc)
# ZARN_TEST_TIMEOUT_SCALE (tests/README.md), when set in the environment, lengthens every bound of
# the tests: this configure step takes it for the ctest time-outs, the tests read it as they run.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_SANITIZE=ON
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 300
if [ -n "$(ls fuzz/*_fuzz.cpp 2>/dev/null)" ]; then
  ./scripts/fuzz.sh "${ZARN_FUZZ_SECONDS:-60}"
fi
