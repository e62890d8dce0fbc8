#!/usr/bin/env bash
# Builds zarnmonitor and the zarnsim server simulator (release build), starts the simulator on a
# free loopback port with a stream of demo monitor events, and runs zarnmonitor against it.
# Ctrl-C ends both. Extra arguments go to zarnmonitor (default: -m ">").
#   --tls           run over TLS. A throw-away CA and a server certificate for localhost and
#                   127.0.0.1 are made with the openssl command in a temporary directory;
#                   zarnmonitor connects to ssl://127.0.0.1:PORT trusting that CA.
#   --ft            run a fault-tolerant pair of simulators (A active, B standby) and fail it over
#                   every ZARN_DEMO_FAILOVER seconds (default 8): zarnmonitor gets the list
#                   "A,B" and carries on through every switch. A line on standard error marks each.
#   ZARN_DEMO_RATE  events per second the simulator publishes (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
tls=0
ft=0
while [ $# -gt 0 ]; do
  case "$1" in
    --tls) tls=1 ;;
    --ft) ft=1 ;;
    *) break ;;
  esac
  shift
done
if [ "$tls" = 1 ]; then
  command -v openssl >/dev/null || { echo "demo --tls needs the openssl command" >&2; exit 1; }
fi
failover_every=${ZARN_DEMO_FAILOVER:-8}
case "$failover_every" in ''|*[!0-9]*|0) echo "ZARN_DEMO_FAILOVER must be a whole number of seconds" >&2; exit 1 ;; esac
./scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF >/dev/null
cmake --build build/release --target zarnmonitor zarnsim

workdir=$(mktemp -d)
pids=()
cleanup() {
  for pid in ${pids[@]+"${pids[@]}"}; do
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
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

# Starts one simulator named $1 with the further arguments. Its standard input is its control
# channel, kept open through file descriptor $2; its output is read on descriptor $3 until the
# announcement lines are in (port, and in a pair the ft port), then drained so it never blocks.
# Sets sim_port and sim_ft_port.
start_sim() {
  local name=$1 ctl=$2 out=$3
  shift 3
  mkfifo "$workdir/$name.in" "$workdir/$name.out"
  eval "exec $ctl<>\"\$workdir/\$name.in\""
  build/release/testserver/zarnsim --name "$name" "$@" <&"$ctl" >"$workdir/$name.out" &
  pids+=($!)
  eval "exec $out<\"\$workdir/\$name.out\""
  local line
  read -r line <&"$out" || { echo "zarnsim $name did not start" >&2; exit 1; }
  sim_port=$(printf '%s\n' "$line" | grep -oE '[0-9]+$')
  sim_ft_port=""
  if [ "$ft" = 1 ]; then
    read -r line <&"$out" || { echo "zarnsim $name did not start" >&2; exit 1; }
    sim_ft_port=$(printf '%s\n' "$line" | awk '{print $4}')
  fi
  cat <&"$out" >/dev/null &
  pids+=($!)
}

if [ "$ft" = 1 ]; then
  start_sim zarnsim-A 4 3 "${sim_args[@]}" --ft-port 0
  port_a=$sim_port
  start_sim zarnsim-B 6 5 "${sim_args[@]}" --ft-port 0 --ft-peer "$sim_ft_port"
  port_b=$sim_port
  server="$scheme://127.0.0.1:$port_a,$scheme://127.0.0.1:$port_b"
  # The active one is told to fail over; the two take turns.
  (
    active=A
    while sleep "$failover_every"; do
      if [ "$active" = A ]; then
        echo "demo: zarnsim-A fails over to zarnsim-B" >&2
        echo failover >&4
        active=B
      else
        echo "demo: zarnsim-B fails over to zarnsim-A" >&2
        echo failover >&6
        active=A
      fi
    done
  ) &
  pids+=($!)
else
  start_sim zarnsim 4 3 "${sim_args[@]}"
  server="$scheme://127.0.0.1:$sim_port"
fi

args=("$@")
[ ${#args[@]} -gt 0 ] || args=(-m ">")
build/release/daemons/zarnmonitor -server "$server" -user admin -password "" \
  ${tls_args[@]+"${tls_args[@]}"} "${args[@]}"
