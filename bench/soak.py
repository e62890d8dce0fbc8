#!/usr/bin/env python3
"""Soak: zarnmonitor against a fault-tolerant simulator pair for a long time.

The pair (zarnsim-A active, zarnsim-B standby) publishes its demo stream at --rate events per
second (by default about a fifth of what a Release build of the tool prints on a 2-core machine);
every --failover-every seconds the active member is told to fail over, so the two take turns.
zarnmonitor runs with -json and -notices; this script reads every line it prints.

Before each failover, and at the end, the active member pauses its stream until the tool has
printed everything that member delivered (its "delivered" count): a switch drops the bytes still
in flight, as a crashed server would, and those could not be told from a loss in the tool. The
pause is a second or less at the default rate; the failover itself still cuts every socket.

Checked at the end (the run fails otherwise):
  - no event printed twice (each event's message id is unique per server: "ID:<server>.DEMO.<n>");
  - every event a server delivered to the tool (its "delivered" count) was printed, per server
    (events published while the tool was connected to the other server are not delivered to it);
  - the tool's resident memory, threads and open descriptors are flat: the last sample is within
    --rss-slack MB, 0 threads and 0 descriptors of the sample taken after the first minute.

Usage: bench/soak.py [-b BUILD_DIR] [--minutes 60] [--rate 20000] [--failover-every 300]
"""
import json
import re
import subprocess
import sys
import threading
import time

from procstat import fd_count, status_field
from simproc import Zarnsim, parser


def main():
    p = parser(__doc__)
    p.add_argument("--minutes", type=float, default=60)
    p.add_argument("--rate", type=float, default=20000)
    p.add_argument("--failover-every", type=float, default=300)
    p.add_argument("--rss-slack", type=float, default=8.0)
    a = p.parse_args()

    def member(name, peer_ft=None):
        args = ["--name", name, "--user", "admin:secret", "--demo", str(a.rate), "--ft-port", "0"]
        if peer_ft is not None:
            args += ["--ft-peer", str(peer_ft)]
        return Zarnsim(a.build, *args, ft=True)

    members = {"A": member("zarnsim-A")}
    members["B"] = member("zarnsim-B", members["A"].ft_port)
    if members["A"].command("wait-peer timeout=20000") != "ok wait-peer":
        raise SystemExit("the pair did not link")
    url = f"tcp://127.0.0.1:{members['A'].port},tcp://127.0.0.1:{members['B'].port}"
    tool = subprocess.Popen([f"{a.build}/daemons/zarnmonitor", "-server", url, "-user", "admin",
                             "-password", "secret", "-m", ">", "-json", "-notices"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    seen = {}
    duplicates = []
    notices = []
    printed_from = {"A": 0, "B": 0}  # events printed from each server, as they come
    id_pattern = re.compile(r"ID:zarnsim-(A|B)\.DEMO\.(\d+)$")

    def read_events():
        for raw in tool.stdout:
            try:
                mid = json.loads(raw).get("messageId", "")
            except ValueError:
                continue
            if mid in seen:
                duplicates.append(mid)
                continue
            seen[mid] = True
            m = id_pattern.match(mid)
            if m:
                printed_from[m.group(1)] += 1

    def delivered_by(key):
        m = re.search(r"delivered=(\d+)", members[key].command("status"))
        return int(m.group(1)) if m else -1

    stalls = []

    def drain(key, limit=120.0):
        """Pauses member key's stream and waits until the tool printed all it delivered."""
        members[key].command("demo pause")
        give_up = time.monotonic() + limit
        while True:
            want = delivered_by(key)
            if printed_from[key] >= want:
                return
            if time.monotonic() >= give_up:
                stalls.append(f"zarnsim-{key}: delivered {want}, printed {printed_from[key]} after {limit} s")
                return
            time.sleep(0.05)  # polling the counts of a stream that has stopped

    def read_notices():
        for raw in tool.stderr:
            notices.append(raw.decode(errors="replace").rstrip())

    threading.Thread(target=read_events, daemon=True).start()
    threading.Thread(target=read_notices, daemon=True).start()

    samples = []
    start = time.monotonic()
    end = start + a.minutes * 60
    next_failover = start + a.failover_every
    active = "A"
    failovers = 0
    while time.monotonic() < end and tool.poll() is None:
        time.sleep(10)  # the sampling period of a long run, not a wait for an event
        samples.append((time.monotonic() - start, status_field(tool.pid, "VmRSS"),
                        status_field(tool.pid, "Threads"), fd_count(tool.pid), len(seen)))
        t, rss, threads, fds, count = samples[-1]
        print(f"{t:7.0f} s  RSS {rss / 1024 if rss else 0:6.1f} MB  threads {threads}  fds {fds}  "
              f"events {count}", flush=True)
        if time.monotonic() >= next_failover and end - time.monotonic() > 10:
            drain(active)
            reply = members[active].command("failover")
            members[active].command("demo go")  # for when it takes over again
            print(f"failover of zarnsim-{active}: {reply}", flush=True)
            active = "B" if active == "A" else "A"
            failovers += 1
            next_failover += a.failover_every

    alive = tool.poll() is None
    if alive:
        drain(active)
    tool.terminate()
    tool.wait()
    published = {}
    for key, m in members.items():
        published[key] = m.command("status")
        m.stop()

    # Each server's demo ids count up from 1; a gap is an event that server published and the
    # tool never printed.
    per_server = {}
    for mid in seen:
        m = re.match(r"ID:zarnsim-(A|B)\.DEMO\.(\d+)$", mid)
        if m:
            per_server.setdefault(m.group(1), set()).add(int(m.group(2)))
    missing = {k: (max(v) - len(v)) if v else 0 for k, v in per_server.items()}
    # What each server wrote to the tool's connections ("delivered") against what was printed.
    delivered = {}
    for key, reply in published.items():
        m = re.search(r"delivered=(\d+)", reply)
        delivered[key] = int(m.group(1)) if m else -1
    printed = {k: len(per_server.get(k, ())) for k in members}
    exact = all(printed[k] == delivered[k] for k in members)

    base = next((s for s in samples if s[0] >= 60), samples[0] if samples else None)
    last = samples[-1] if samples else None
    flat = base is not None and last is not None and all(x is not None for x in base[1:4] + last[1:4]) and \
        (last[1] - base[1]) / 1024 <= a.rss_slack and last[2] == base[2] and last[3] == base[3]
    print(f"minutes {a.minutes}, rate {a.rate}/s, failovers {failovers}, events printed {len(seen)}")
    print(f"duplicates {len(duplicates)}; ids missing per server (in flight at a switch, or published "
          f"while the tool was not connected to it): {missing}")
    print(f"servers: {published}")
    print(f"delivered by each server {delivered}, printed from each {printed}: "
          f"{'every delivered event printed once' if exact else 'MISMATCH'}")
    if base and last:
        print(f"after 1 min: RSS {base[1] / 1024:.1f} MB, threads {base[2]}, fds {base[3]}; "
              f"at the end: RSS {last[1] / 1024:.1f} MB, threads {last[2]}, fds {last[3]}")
    for line in stalls:
        print(f"stalled: {line}")
    ok = alive and not duplicates and flat and exact and not stalls
    print("PASS" if ok else "FAIL")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
