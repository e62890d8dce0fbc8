#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan, coverage over the whole library) and runs
# each one, seeded from tests/data/<target>/. The message-frame target runs for the given seconds
# (default 45); the others for ZARN_FUZZ_OTHER_SECONDS (default 15), as many at a time as there are
# processors. Any crash, leak or sanitizer report fails the run.
# The long run: ZARN_FUZZ_RUNS=<executions per target> runs each target that many times instead,
# on an optimised build (build/fuzz-opt). With ZARN_FUZZ_KEEP (a directory) each target's corpus
# is ZARN_FUZZ_KEEP/<target> itself, so a stopped run starts again from what it had found, and
# its log is kept beside it. ZARN_FUZZ_UBSAN_ONLY=1 builds without AddressSanitizer
# (build/fuzz-ubsan), for targets whose time goes to threads and sockets or to OpenSSL, which
# AddressSanitizer does not see into; ZARN_FUZZ_MAX_LEN bounds an input (default 65536).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-45}
other_secs=${ZARN_FUZZ_OTHER_SECONDS:-15}
runs=${ZARN_FUZZ_RUNS:-}
keep=${ZARN_FUZZ_KEEP:-}
targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
# ZARN_FUZZ_TARGETS="a_fuzz b_fuzz" runs only those.
[ -n "${ZARN_FUZZ_TARGETS:-}" ] && read -ra targets <<<"$ZARN_FUZZ_TARGETS"
max_len=${ZARN_FUZZ_MAX_LEN:-65536}
fuzz_dir=build/fuzz build_type=Debug sanitizers=(-DZARN_SANITIZE=ON -DZARN_UBSAN=OFF)
[ -n "$runs" ] && fuzz_dir=build/fuzz-opt build_type=RelWithDebInfo
if [ -n "$runs" ] && [ "${ZARN_FUZZ_UBSAN_ONLY:-0}" = 1 ]; then
  fuzz_dir=build/fuzz-ubsan sanitizers=(-DZARN_SANITIZE=OFF -DZARN_UBSAN=ON)
fi
# Line tables only: a report needs file and line, not a debugger's full information.
CC=clang CXX=clang++ cmake -S . -B "$fuzz_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
  "-DCMAKE_C_FLAGS_DEBUG=-O0 -gline-tables-only" "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -gline-tables-only" \
  "${sanitizers[@]}" -DZARN_FUZZ=ON -DZARN_TESTS=OFF -DZARN_WERROR=ON >/dev/null
cmake --build "$fuzz_dir" -j "$(nproc)" --target "${targets[@]}"
mkdir -p "$fuzz_dir/artifacts"
# Copies a target's seeds into $2. The certificate target reads its loader and encoding from an
# input's last byte, so each of its seeds goes in once with every choice appended.
seed_corpus() {
  local name=$1 into=$2 f k
  [ -d "tests/data/$name" ] || return 0
  if [ "$name" != cert_fuzz ]; then
    cp tests/data/"$name"/* "$into"/
    return 0
  fi
  for f in tests/data/"$name"/*; do
    for k in $(seq 0 38); do
      { cat "$f"; printf "\\$(printf %03o "$k")"; } >"$into/$(basename "$f").$k"
    done
  done
}

# Runs one target; its log goes to $logs/<name>.log (and ZARN_FUZZ_KEEP/<name>.log), its exit status
# to $logs/<name>.status.
fuzz_one() {
  local name=$1 t=$other_secs corpus seeds log=$logs/$name.log status=0
  [ "$name" = msg_fuzz ] && t=$secs
  if [ -n "$keep" ]; then
    corpus=$keep/$name
    log=$keep/$name.log
    mkdir -p "$corpus"
  else
    corpus=$(mktemp -d)
  fi
  seeds=$(mktemp -d)
  seed_corpus "$name" "$seeds"
  local limit=(-max_total_time="$t")
  # A long run keeps the targets' own complaints about bad input out of its log.
  [ -n "$runs" ] && limit=(-runs="$runs" -close_fd_mask=2)
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$fuzz_dir/fuzz/$name" "${limit[@]}" -max_len="$max_len" -timeout=20 -artifact_prefix="$fuzz_dir/artifacts/$name-" \
    -print_final_stats=1 "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  rm -rf "$seeds"
  if [ -n "$keep" ]; then
    cp "$log" "$logs/$name.log"
  else
    rm -rf "$corpus"
  fi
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
