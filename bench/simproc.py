"""What the bench scripts share: a zarnsim process on a free loopback port, driven through its
control commands on standard input, and the scripts' -b/--build option."""
import argparse
import os
import re
import subprocess
import threading


class Zarnsim:
    """zarnsim --port 0 --quiet ARGS...; with ft, its fault-tolerance port is read too."""

    def __init__(self, build, *args, ft=False):
        self.proc = subprocess.Popen([f"{build}/testserver/zarnsim", "--port", "0", "--quiet", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"listening on 127\.0\.0\.1:(\d+)$", line.strip())
        if not m:
            self.proc.kill()
            raise SystemExit(f"zarnsim did not report its port: {line!r}")
        self.port = int(m.group(1))
        self.ft_port = None
        if ft:
            # "zarnsim ft port N role R"
            self.ft_port = int(self.proc.stdout.readline().split()[3])
        self.lock = threading.Lock()

    def command(self, line):
        """Sends one control command; its one-line reply."""
        with self.lock:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            return self.proc.stdout.readline().strip()

    def stop(self):
        try:
            self.command("quit")
            self.proc.wait(5)
        except Exception:
            self.proc.kill()


def parser(doc):
    """An argument parser with the scripts' -b/--build (default build/bench beside bench/)."""
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("-b", "--build", default=os.path.join(os.path.dirname(here), "build", "bench"))
    return p
