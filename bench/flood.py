#!/usr/bin/env python3
"""Flood check: zarnmonitor under a simulator flood, its memory sampled all along.

Cases (each against a fresh `zarnsim --flood N --flood-close`, which ends the stream once the
whole flood is written):
  null       standard output to /dev/null, at wire speed; the tool runs with -count N, so exit
             status 0 proves that all N events were printed
  slow       standard output read by this script at --slow-rate bytes per second; every event
             header is counted and checked against the flood's order (ten events, repeating),
             so an event lost, doubled or cut short fails the case
each with the simulator's flow control on (its default window) and off (--flow-window 0, a
server that ignores flow control: the client's reader then holds back).

The tool's resident memory (VmRSS) is sampled every 100 ms; the case fails when its peak (VmHWM)
passes --bound MB. Usage:
  bench/flood.py [-b BUILD_DIR] [--null-events N] [--slow-events N] [--slow-rate BYTES]
                 [--bound MB] [--cases "null slow"] [--windows "default 0"]
The default sizes take about 30 seconds per case on a Release build of a 2-core machine.
"""
import os
import re
import subprocess
import sys
import threading
import time

from procstat import status_field
from simproc import Zarnsim, parser

FLOOD_TOPICS = [
    "$sys.monitor.Q.r.bench", "$sys.monitor.T.s.bench", "$sys.monitor.Q.s.bench",
    "$sys.monitor.T.r.bench", "$sys.monitor.producer.create", "$sys.monitor.consumer.create",
    "$sys.monitor.connection.connect", "$sys.monitor.producer.destroy",
    "$sys.monitor.consumer.destroy", "$sys.monitor.Q.r.bench",
]
HEADER = re.compile(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[zarnsim\] (\S+)$")


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak = 0
        self.samples = []
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            rss = status_field(self.pid, "VmRSS")
            hwm = status_field(self.pid, "VmHWM")
            if rss is None:
                return
            self.samples.append(rss)
            self.peak = max(self.peak, hwm or rss)
            self.done.wait(0.1)


def start_sim(build, events, window):
    args = ["--user", "admin:secret", "--flood", str(events), "--flood-close"]
    if window != "default":
        args += ["--flow-window", window]
    return Zarnsim(build, *args)


def run_case(build, case, window, events, slow_rate, bound_mb):
    sim = start_sim(build, events, window)
    port = sim.port
    tool_args = [f"{build}/daemons/zarnmonitor", "-server", f"tcp://127.0.0.1:{port}",
                 "-user", "admin", "-password", "secret", "-m", ">"]
    started = time.monotonic()
    ok = True
    detail = ""
    if case == "null":
        tool = subprocess.Popen(tool_args + ["-count", str(events)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        sampler = Sampler(tool.pid)
        sampler.start()
        status = tool.wait()
        sampler.peak = max(sampler.peak, 0)
        ok = status == 0
        detail = f"exit {status} (0: all {events} events printed)"
    else:
        tool = subprocess.Popen(tool_args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        sampler = Sampler(tool.pid)
        sampler.start()
        count = 0
        bad = None
        pending = b""
        chunk = max(1, slow_rate // 20)
        next_read = time.monotonic()
        while True:
            delay = next_read - time.monotonic()
            if delay > 0:
                time.sleep(delay)  # pacing the reader, not waiting for anything
            data = tool.stdout.read1(chunk)
            next_read += len(data) / slow_rate if data else 0
            if not data:
                break
            lines = (pending + data).split(b"\n")
            pending = lines.pop()
            for line in lines:
                m = HEADER.match(line)
                if m is None:
                    continue
                want = FLOOD_TOPICS[count % 10].encode()
                if m.group(1) != want and bad is None:
                    bad = f"event {count}: {m.group(1).decode()} instead of {want.decode()}"
                count += 1
        status = tool.wait()
        ok = status == 255 and count == events and bad is None
        detail = f"exit {status}, {count} of {events} events in order" + (f"; {bad}" if bad else "")
    sampler.done.set()
    sampler.join()
    peak_mb = sampler.peak / 1024
    ok = ok and peak_mb <= bound_mb
    seconds = time.monotonic() - started
    sim.stop()
    print(f"{'PASS' if ok else 'FAIL'} {case:4} window={window:7} events={events:8} "
          f"{seconds:6.1f} s  peak RSS {peak_mb:6.1f} MB (bound {bound_mb})  {detail}", flush=True)
    return ok


def main():
    p = parser(__doc__)
    p.add_argument("--null-events", type=int, default=5000000)
    p.add_argument("--slow-events", type=int, default=50000)
    p.add_argument("--slow-rate", type=int, default=1000000, help="bytes per second")
    p.add_argument("--bound", type=float, default=64.0, help="peak RSS bound in MB")
    p.add_argument("--cases", default="null slow")
    p.add_argument("--windows", default="default 0")
    a = p.parse_args()
    for binary in ("daemons/zarnmonitor", "testserver/zarnsim"):
        if not os.access(os.path.join(a.build, binary), os.X_OK):
            raise SystemExit(f"flood.py: missing {a.build}/{binary}")
    all_ok = True
    for window in a.windows.split():
        for case in a.cases.split():
            events = a.null_events if case == "null" else a.slow_events
            all_ok &= run_case(a.build, case, window, events, a.slow_rate, a.bound)
    sys.exit(0 if all_ok else 1)


if __name__ == "__main__":
    main()
