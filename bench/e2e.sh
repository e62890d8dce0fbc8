#!/usr/bin/env bash
# End-to-end benchmark: zarnsim floods N monitor events to a subscriber that prints them.
#
# Cases, each against a fresh zarnsim --flood N:
#   transport    transport_reader: logs in like the tool, only counts frames (transport ceiling)
#   ideal-null   ideal_pipeline > /dev/null: the tool's thread shape, pre-formatted text
#   tool-null    zarnmonitor -m ">" > /dev/null
#   json-null    zarnmonitor -m ">" -json > /dev/null
#   ideal-pipe   ideal_pipeline | e2e_probe (counting reader)
#   tool-pipe    zarnmonitor -m ">" | e2e_probe
#   json-pipe    zarnmonitor -m ">" -json | e2e_probe
# and, paced below capacity (zarnsim --flood-rate R), tool-null to compare peak RSS at each N.
#
# Pipe cases time the first to the last event header read from the pipe; /dev/null cases time
# the first to the last byte of event output written (/proc/PID/io "wchar", polled every ms),
# with the start-up text and the event bytes measured by a calibration pipe run (with -json the
# start-up text goes to standard error, which "wchar" counts too: its size is taken from the
# calibration run's standard error). CPU seconds
# are the subscriber's user+system time over the same span (/proc/PID/stat, all threads; the
# transport reader uses getrusage on itself); peak RSS is VmHWM (maxrss for the reader).
#
# Usage: bench/e2e.sh [-b BUILD_DIR] [-r RUNS] [-n "100000 1000000"] [-p RATE] [-R PACED_RUNS]
#                     [-c "transport ideal-null tool-null json-null ideal-pipe tool-pipe json-pipe"]
#                     [-P] [-o OUT_DIR]
#   -b  build directory with daemons/zarnmonitor, testserver/zarnsim and bench/ (default
#       build/bench next to this script's directory)
#   -r  runs per case (default 3); medians are reported
#   -n  event counts (multiples of 100; default "100000 1000000")
#   -p  paced rate in events per second for the RSS check (default 20000; 0 skips it)
#   -R  paced runs per event count (default 1)
#   -c  cases to run (default all seven); without the tool, only transport and ideal-* run
#   -P  skip the paced runs
#   -o  output directory (default a new directory under /tmp); results.txt holds every RESULT
#       line, summary.md the medians
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build="$root/build/bench"
runs=3
counts="100000 1000000"
rate=20000
out=""
cases="transport ideal-null tool-null json-null ideal-pipe tool-pipe json-pipe"
paced=1
paced_runs=1
while getopts "b:r:n:p:R:o:c:P" opt; do
    case $opt in
        b) build=$OPTARG ;;
        r) runs=$OPTARG ;;
        n) counts=$OPTARG ;;
        p) rate=$OPTARG ;;
        R) paced_runs=$OPTARG ;;
        o) out=$OPTARG ;;
        c) cases=$OPTARG ;;
        P) paced=0 ;;
        *) sed -n '2,35p' "$0" >&2; exit 2 ;;
    esac
done
[ "$rate" = 0 ] && paced=0
[ -n "$out" ] || out=$(mktemp -d /tmp/zarn-e2e.XXXXXX)
mkdir -p "$out"

sim_bin="$build/testserver/zarnsim"
tool_bin="$build/daemons/zarnmonitor"
reader_bin="$build/bench/transport_reader"
ideal_bin="$build/bench/ideal_pipeline"
probe_bin="$build/bench/e2e_probe"
for b in "$sim_bin" "$reader_bin" "$ideal_bin" "$probe_bin"; do
    [ -x "$b" ] || { echo "e2e.sh: missing $b (build the e2e_bench target)" >&2; exit 1; }
done
case " $cases " in *" tool-"* | *" json-"*) [ -x "$tool_bin" ] || { echo "e2e.sh: missing $tool_bin" >&2; exit 1; } ;; esac

results="$out/results.txt"
: > "$results"
fifo="$out/fifo"
sim_pid=""
subject_pid=""

cleanup() {
    if [ -n "$subject_pid" ]; then kill "$subject_pid" 2>/dev/null; wait "$subject_pid" 2>/dev/null; fi
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi
    subject_pid=""
    sim_pid=""
    rm -f "$fifo"
}
trap 'cleanup; exit 130' INT TERM

log() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }

# start_sim N [RATE]: a fresh simulator flooding N events; sets sim_pid and port.
start_sim() {
    local extra=()
    [ $# -gt 1 ] && extra=(--flood-rate "$2")
    # Removed first: the new process truncates it only once it runs, and the old port must not be read.
    rm -f "$out/sim.out"
    # Flow control off: the ceilings (transport reader, ideal pipeline) do not answer flow
    # requests, and a flood held to the window would measure the round trips, not the pipeline.
    # The tool still sends its flow replies.
    "$sim_bin" --port 0 --flood "$1" --flow-window 0 "${extra[@]}" --quiet < /dev/null > "$out/sim.out" 2> "$out/sim.err" &
    sim_pid=$!
    port=""
    for _ in $(seq 200); do
        port=$(sed -n 's/^zarnsim listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out/sim.out" 2>/dev/null)
        [ -n "$port" ] && return 0
        sleep 0.05
    done
    echo "e2e.sh: zarnsim did not start" >&2
    cat "$out/sim.err" >&2
    exit 1
}

start_subject() {  # KIND SINK: SINK is a file name
    case $1 in
        tool) "$tool_bin" -server "tcp://127.0.0.1:$port" -user admin -password "" -m ">" > "$2" 2> "$out/subject.err" & ;;
        json) "$tool_bin" -server "tcp://127.0.0.1:$port" -user admin -password "" -m ">" -json > "$2" 2> "$out/subject.err" & ;;
        ideal) "$ideal_bin" --port "$port" --sample "$out/tool_sample.txt" > "$2" 2> "$out/subject.err" & ;;
    esac
    subject_pid=$!
}

# record CASE N RUN LINE: keeps a RESULT line with its case, count and run.
record() {
    local line=$4
    if [ -z "$line" ]; then
        log "$1 n=$2 run=$3 FAILED"
        [ -s "$out/subject.err" ] && sed 's/^/    /' "$out/subject.err" | head -5 >&2
        echo "FAILED case=$1 n=$2 run=$3" >> "$results"
        cp "$out/subject.err" "$out/failed-$1-$2-$3.err" 2>/dev/null
        return
    fi
    echo "case=$1 n=$2 run=$3 ${line#RESULT * }" >> "$results"
    log "$1 n=$2 run=$3 ${line#RESULT * }"
}

# The probes' output goes to a file, not through $(...): the subscriber must be started by this
# shell so that cleanup can stop it.
run_pipe() {  # KIND N [SAVE]: the probe's RESULT line goes to $out/probe.out
    local save=()
    [ $# -gt 2 ] && save=(--save "$3")
    rm -f "$fifo"
    mkfifo "$fifo"
    start_subject "$1" "$fifo"
    "$probe_bin" --pipe --events "$2" --pid "$subject_pid" "${save[@]}" < "$fifo" > "$out/probe.out" 2>> "$out/probe.err"
}

run_null() {  # KIND N PRE_BYTES EVENT_BYTES
    start_subject "$1" /dev/null
    "$probe_bin" --proc --pid "$subject_pid" --events "$2" --pre-bytes "$3" --event-bytes "$4" > "$out/probe.out" 2>> "$out/probe.err"
}

result_line() { grep '^RESULT' "$out/probe.out"; }

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<< "$2"; }

# Calibration: the tool's output for 100 flood events gives the start-up bytes, the bytes of
# 100 events (the flood repeats every 10) and the sample texts of ideal_pipeline.
declare -A pre_bytes per100
calibrate() {  # KIND
    start_sim 100
    local line
    run_pipe "$1" 100 "$out/$1_calibration.txt"
    line=$(result_line)
    cleanup
    [ -n "$line" ] || { echo "e2e.sh: calibration of $1 failed" >&2; cat "$out/subject.err" "$out/probe.err" >&2; exit 1; }
    pre_bytes[$1]=$(field pre_bytes "$line")
    # With -json the start-up text went to standard error, all of it before the first event.
    [ "$1" = json ] && pre_bytes[$1]=$((pre_bytes[$1] + $(wc -c < "$out/subject.err")))
    per100[$1]=$(field event_bytes "$line")
    log "calibration $1: start-up text ${pre_bytes[$1]} bytes, 100 events ${per100[$1]} bytes"
}

{
    echo "date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
    echo "host: $(uname -srm), $(nproc) cpus, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
    echo "tree: $(git -C "$root" rev-parse --short HEAD 2>/dev/null)$(git -C "$root" diff --quiet HEAD 2>/dev/null || echo ' plus uncommitted changes'), zarnmonitor built $(date -u -r "$tool_bin" '+%H:%M UTC' 2>/dev/null)"
    echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "runs: $runs, counts: $counts, paced: $([ $paced = 1 ] && echo "$rate/s, $paced_runs run(s)" || echo none)"
} > "$out/machine.txt"
cat "$out/machine.txt" >&2

if [[ " $cases " == *" tool-"* || $paced = 1 ]]; then
    calibrate tool
    cp "$out/tool_calibration.txt" "$out/tool_sample.txt"
else
    # Without the tool: synthetic texts of about the size the tool prints per flood event.
    printf '%s\n' "2026-01-01 00:00:00.000 [zarnsim] \$sys.monitor.Q.r.bench" > "$out/tool_sample.txt"
    for _ in $(seq 14); do echo "    target_dest_name = string:  'bench'"; done >> "$out/tool_sample.txt"
    log "no tool: ideal_pipeline prints synthetic events of $(wc -c < "$out/tool_sample.txt") bytes"
fi
[[ " $cases " == *" ideal-"* ]] && calibrate ideal
[[ " $cases " == *" json-"* ]] && calibrate json

for run in $(seq "$runs"); do
    for n in $counts; do
        for c in $cases; do
            kind=${c%-*}
            start_sim "$n"
            : > "$out/probe.out"
            case $c in
                transport) "$reader_bin" --port "$port" --events "$n" > "$out/probe.out" 2>> "$out/probe.err" ;;
                *-null) run_null "$kind" "$n" "${pre_bytes[$kind]}" $((per100[$kind] * n / 100)) ;;
                *-pipe) run_pipe "$kind" "$n" ;;
            esac
            line=$(result_line)
            cleanup
            record "$c" "$n" "$run" "$line"
        done
    done
done

if [ $paced = 1 ]; then
    for run in $(seq "$paced_runs"); do
        for n in $counts; do
            start_sim "$n" "$rate"
            : > "$out/probe.out"
            run_null tool "$n" "${pre_bytes[tool]}" $((per100[tool] * n / 100))
            line=$(result_line)
            cleanup
            record "paced-tool-null" "$n" "$run" "$line"
        done
    done
fi

echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >> "$out/machine.txt"
python3 "$here/e2e_summary.py" "$out" > "$out/summary.md"
cat "$out/summary.md"
echo "(all results in $out)" >&2
