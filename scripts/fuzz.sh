#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan, coverage over the whole library) and runs
# each one, seeded from tests/data/<target>/. The message-frame target runs for the given seconds
# (default 45); the others for ZARN_FUZZ_OTHER_SECONDS (default 15). Any crash, leak or sanitizer
# report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-45}
other_secs=${ZARN_FUZZ_OTHER_SECONDS:-15}
targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZARN_SANITIZE=ON -DZARN_FUZZ=ON -DZARN_TESTS=OFF -DZARN_WERROR=ON >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]}"
for name in "${targets[@]}"; do
  t=$other_secs
  [ "$name" = msg_fuzz ] && t=$secs
  corpus=$(mktemp -d)
  seeds=()
  [ -d "tests/data/$name" ] && seeds=("tests/data/$name")
  echo "fuzzing $name for ${t}s"
  log=$(mktemp)
  status=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "build/fuzz/fuzz/$name" -max_total_time="$t" -max_len=65536 -timeout=20 \
    -print_final_stats=0 "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
  rm -rf "$corpus"
  if [ "$status" -ne 0 ]; then
    tail -n 120 "$log"
    rm -f "$log"
    echo "fuzz target $name failed (exit $status)" >&2
    exit 1
  fi
  grep -E '^Done [0-9]+ runs' "$log" || tail -n 3 "$log"
  rm -f "$log"
done
