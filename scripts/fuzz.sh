#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan, coverage over the whole library) and runs
# each one, seeded from tests/data/<target>/. The message-frame target runs for the given seconds
# (default 45); the others for ZARN_FUZZ_OTHER_SECONDS (default 15), as many at a time as there are
# processors. Any crash, leak or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-45}
other_secs=${ZARN_FUZZ_OTHER_SECONDS:-15}
targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZARN_SANITIZE=ON -DZARN_FUZZ=ON -DZARN_TESTS=OFF -DZARN_WERROR=ON >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]}"
# Runs one target; its log goes to $logs/<name>.log, its exit status to $logs/<name>.status.
fuzz_one() {
  local name=$1 t=$other_secs corpus status=0
  [ "$name" = msg_fuzz ] && t=$secs
  corpus=$(mktemp -d)
  local seeds=()
  [ -d "tests/data/$name" ] && seeds=("tests/data/$name")
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "build/fuzz/fuzz/$name" -max_total_time="$t" -max_len=65536 -timeout=20 \
    -print_final_stats=0 "$corpus" "${seeds[@]}" >"$logs/$name.log" 2>&1 || status=$?
  rm -rf "$corpus"
  echo "$status" >"$logs/$name.status"
}

# As many targets at a time as there are processors; each is single-threaded.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
parallel=$(nproc)
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
  echo "fuzzing $name"
  fuzz_one "$name" &
  running=$((running + 1))
done
wait
failed=0
for name in "${targets[@]}"; do
  status=$(cat "$logs/$name.status" 2>/dev/null || echo 1)
  if [ "$status" -ne 0 ]; then
    tail -n 120 "$logs/$name.log"
    echo "fuzz target $name failed (exit $status)" >&2
    failed=1
    continue
  fi
  echo "$name: $(grep -E '^Done [0-9]+ runs' "$logs/$name.log" || tail -n 1 "$logs/$name.log")"
done
exit "$failed"
