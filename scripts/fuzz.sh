#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for the given seconds
# (default 60), seeded from tests/data/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZARN_SANITIZE=ON -DZARN_FUZZ=ON -DZARN_TESTS=OFF
cmake --build build/fuzz -j "$(nproc)"
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  corpus=$(mktemp -d)
  seeds=tests/data/$name
  echo "fuzzing $name for ${secs}s"
  ASAN_OPTIONS=detect_leaks=1 "build/fuzz/fuzz/$name" -max_total_time="$secs" -max_len=65536 \
    -print_final_stats=1 "$corpus" $( [ -d "$seeds" ] && echo "$seeds" )
  rm -rf "$corpus"
done
