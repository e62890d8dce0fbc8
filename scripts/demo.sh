#!/usr/bin/env bash
# Builds zarnmonitor and the zarnsim server simulator (release build), starts the simulator on a
# free loopback port with a stream of demo monitor events, and runs zarnmonitor against it.
# Ctrl-C ends both. Extra arguments go to zarnmonitor (default: -m ">").
#   --tls           first argument: run over TLS. A throw-away CA and a server certificate for
#                   localhost and 127.0.0.1 are made with the openssl command in a temporary
#                   directory; zarnmonitor connects to ssl://127.0.0.1:PORT trusting that CA.
#   ZARN_DEMO_RATE  events per second the simulator publishes (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
tls=0
if [ "${1:-}" = "--tls" ]; then
  tls=1
  shift
  command -v openssl >/dev/null || { echo "demo --tls needs the openssl command" >&2; exit 1; }
fi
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

# A CA and a server certificate signed by it (EC keys, valid for two days, never kept).
make_certs() {
  local d=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=zarnsim demo CA" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
    -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n' \
    >"$d/server.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -set_serial 1 -days 2 \
    -extfile "$d/server.ext" -out "$d/server.pem" 2>/dev/null
}

sim_args=(--port 0 --demo "${ZARN_DEMO_RATE:-20}")
scheme=tcp
tls_args=()
if [ "$tls" = 1 ]; then
  make_certs "$workdir"
  sim_args+=(--tls-cert "$workdir/server.pem" --tls-key "$workdir/server.key")
  scheme=ssl
  tls_args=(-ssl_trusted "$workdir/ca.pem")
fi

mkfifo "$workdir/sim.out" "$workdir/sim.in"
# The simulator's stdin is its control channel: keep it open (and idle) for the whole demo.
exec 4<>"$workdir/sim.in"
build/release/testserver/zarnsim "${sim_args[@]}" <&4 >"$workdir/sim.out" &
sim_pid=$!
exec 3<"$workdir/sim.out"
read -r first <&3 || { echo "zarnsim did not start" >&2; exit 1; }
port=$(printf '%s\n' "$first" | grep -oE '[0-9]+$')
# Drain the simulator's further output so it never blocks on a full pipe.
cat <&3 >/dev/null &

args=("$@")
[ ${#args[@]} -gt 0 ] || args=(-m ">")
build/release/daemons/zarnmonitor -server "$scheme://127.0.0.1:$port" -user admin -password "" \
  ${tls_args[@]+"${tls_args[@]}"} "${args[@]}"
