#!/usr/bin/env bash
# Builds zarnmonitor and the zarnsim server simulator (release build), starts the simulator on a
# free loopback port with a stream of demo monitor events, and runs zarnmonitor against it.
# Ctrl-C ends both. Extra arguments go to zarnmonitor (default: -m ">").
#   ZARN_DEMO_RATE  events per second the simulator publishes (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF >/dev/null
cmake --build build/release --target zarnmonitor zarnsim

workdir=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkfifo "$workdir/sim.out" "$workdir/sim.in"
# The simulator's stdin is its control channel: keep it open (and idle) for the whole demo.
exec 4<>"$workdir/sim.in"
build/release/testserver/zarnsim --port 0 --demo "${ZARN_DEMO_RATE:-20}" <&4 >"$workdir/sim.out" &
sim_pid=$!
exec 3<"$workdir/sim.out"
read -r first <&3 || { echo "zarnsim did not start" >&2; exit 1; }
port=$(printf '%s\n' "$first" | grep -oE '[0-9]+$')
# Drain the simulator's further output so it never blocks on a full pipe.
cat <&3 >/dev/null &

args=("$@")
[ ${#args[@]} -gt 0 ] || args=(-m ">")
build/release/daemons/zarnmonitor -server "tcp://127.0.0.1:$port" -user admin -password "" "${args[@]}"
