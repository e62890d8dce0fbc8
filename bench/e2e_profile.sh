#!/usr/bin/env bash
# Profiles zarnmonitor -m ">" under a zarnsim flood, output to /dev/null, with perf (DWARF call
# graphs), and prints where the time goes: the split by thread, the hottest functions, and what
# the printer's printMsg spends its time in (the frame directly below printMsg in each sample).
#
# Usage: bench/e2e_profile.sh [-b BUILD_DIR] [-n EVENTS] [-F FREQUENCY] [-o OUT_DIR]
#   defaults: build/bench, 200000 events, 499 samples per second; the perf data stays in OUT_DIR.
set -u

here=$(cd "$(dirname "$0")" && pwd)
build="$(dirname "$here")/build/bench"
events=200000
freq=499
out=""
while getopts "b:n:F:o:" opt; do
    case $opt in
        b) build=$OPTARG ;;
        n) events=$OPTARG ;;
        F) freq=$OPTARG ;;
        o) out=$OPTARG ;;
        *) sed -n '2,8p' "$0" >&2; exit 2 ;;
    esac
done
[ -n "$out" ] || out=$(mktemp -d /tmp/zarn-profile.XXXXXX)
mkdir -p "$out"
command -v perf > /dev/null || { echo "e2e_profile.sh: perf is not installed" >&2; exit 1; }

"$build/testserver/zarnsim" --port 0 --flood "$events" --flow-window 0 --quiet < /dev/null > "$out/sim.out" 2>&1 &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null' EXIT
port=""
for _ in $(seq 200); do
    port=$(sed -n 's/^zarnsim listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out/sim.out" 2>/dev/null)
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { echo "e2e_profile.sh: zarnsim did not start" >&2; exit 1; }

perf record -F "$freq" --call-graph dwarf,16384 -o "$out/perf.data" \
    "$build/daemons/zarnmonitor" -server "tcp://127.0.0.1:$port" -user admin -password "" -m ">" \
    > /dev/null 2> "$out/perf.err" &
perf_pid=$!
tool_pid=""
for _ in $(seq 100); do
    tool_pid=$(pgrep -P "$perf_pid" | head -1)
    [ -n "$tool_pid" ] && break
    sleep 0.05
done
# The tool runs until stopped: stop it once it has written the flood's output (about 584 bytes
# per flood event), read from its write count.
want=$(( events * 584 ))
while [ -n "$tool_pid" ] && [ -r "/proc/$tool_pid/io" ]; do
    written=$(sed -n 's/^wchar: //p' "/proc/$tool_pid/io" 2>/dev/null)
    [ "${written:-0}" -ge "$want" ] && break
    sleep 0.2
done
# perf passes the interrupt on to the tool and then writes its data.
kill -INT "$perf_pid" 2>/dev/null
wait "$perf_pid" 2>/dev/null

echo "== CPU by thread (printer: 'zarnmonitor'; link reader: 'VELKO QEN TCPLi'; dispatcher: 'VELKO QEN Sessi')"
perf report -i "$out/perf.data" --no-children --sort comm --stdio 2>/dev/null | grep -E '^ +[0-9]'
echo
echo "== hottest functions, all threads (self time)"
perf report -i "$out/perf.data" --no-children --sort comm,sym --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -25
echo
echo "== printMsg: share of the printer's samples by the function directly below it"
perf script -i "$out/perf.data" --comm zarnmonitor -F ip,sym 2>/dev/null | awk '
    /^$/ { if (n) { total++; for (i = 1; i <= n; i++) if (s[i] == "printMsg") { c = i > 1 ? s[i - 1] : "printMsg (self)"; k[c]++; break } } n = 0; next }
    { sub(/^[ \t]*[0-9a-f]+ /, ""); sub(/ \(inlined\)$/, ""); n++; s[n] = $0 }
    END { for (c in k) printf "%6.1f%%  %s\n", 100 * k[c] / total, c }' | sort -rn | head -20
echo
echo "(perf data in $out/perf.data)"
