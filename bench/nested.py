#!/usr/bin/env python3
"""Nested-body check: one event whose embedded message is a map of --depth nested maps around one
string of --bytes bytes (`publish ... --nested=DEPTH:BYTES`, a frame of about that size), printed
by zarnmonitor -count 1 to a file; the tool's peak resident size (maxrss from /usr/bin/time)
against the frame's size. The case fails when the tool does not print the event whole, or when
its peak passes --factor times the frame. (Past the decoder's nesting limit the embedded message
is refused, printed as "Body={ERROR:Exception}", and the case fails for that.)

Usage: bench/nested.py [-b BUILD_DIR] [--depth 60] [--bytes 63000000] [--factor 8]
"""
import re
import subprocess
import sys
import tempfile
import time

from simproc import Zarnsim, parser


def main():
    p = parser(__doc__)
    p.add_argument("--depth", type=int, default=60)
    p.add_argument("--bytes", type=int, default=63_000_000)
    p.add_argument("--factor", type=float, default=8.0)
    a = p.parse_args()

    sim = Zarnsim(a.build)
    with tempfile.TemporaryFile() as out:
        tool = subprocess.Popen(["/usr/bin/time", "-f", "maxrss %M", f"{a.build}/daemons/zarnmonitor",
                                 "-server", f"tcp://127.0.0.1:{sim.port}", "-user", "admin", "-password", "",
                                 "-m", ">", "-count", "1"], stdout=out, stderr=subprocess.PIPE, text=True)
        if sim.command("wait consumers 1") != "ok wait consumers":
            raise SystemExit("the tool did not subscribe")
        start = time.monotonic()
        reply = sim.command(f"publish $sys.monitor.nested --nested={a.depth}:{a.bytes}")
        if reply != "ok publish 1":
            raise SystemExit(f"publish: {reply}")
        err = tool.communicate(timeout=300)[1]
        took = time.monotonic() - start
        printed = out.tell()
        out.seek(max(0, printed - 4096))
        tail = out.read().decode(errors="replace")
    sim.stop()

    m = re.search(r"maxrss (\d+)", err)
    peak_mb = int(m.group(1)) / 1024 if m else float("nan")
    frame_mb = a.bytes / 1e6
    whole = printed >= a.bytes and "x" * min(a.bytes, 64) + "'}" in tail
    print(f"depth {a.depth}, string of {a.bytes} bytes: exit {tool.returncode} in {took:.2f} s, "
          f"{printed} bytes printed, the string {'printed whole' if whole else 'not printed'}")
    print(f"peak RSS {peak_mb:.1f} MB = {peak_mb / frame_mb:.1f} x the frame (bound {a.factor} x)")
    ok = tool.returncode == 0 and whole and peak_mb <= a.factor * frame_mb
    print("PASS" if ok else "FAIL")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
