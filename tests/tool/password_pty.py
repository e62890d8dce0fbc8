#!/usr/bin/env python3
"""Drives zarnmonitor's password prompt through a real pseudo-terminal.

Usage: password_pty.py <zarnmonitor> <zarnsim>. The tool logs in to the simulator on a free port
of 127.0.0.1, which knows only the user admin with the password hunter2. Exits 0 when every case
passes; prints what differed otherwise. Each run is bounded by a deadline (scaled by
ZARN_TEST_TIMEOUT_SCALE).
"""
import os
import pty
import re
import select
import signal
import subprocess
import sys
import termios
import time

START = (
    "\n"
    "zarnmonitor - monitor event viewer\n"
    "Subscribes to the monitor topics of a message server and prints\n"
    "every event published on them.\n"
    "\n"
    "Version 10.1.0 V4 11/9/2021\n"
    "\n"
    "Note: this tool is designed only for demo purposes.\n"
    "\n"
)


def timeout_scale(text):
    """The time-out factor, read as tests/support/timeouts.cpp reads it: digits with at most one
    decimal point, at least 1; anything else is 1."""
    if text is None or not re.fullmatch(r"[0-9]*\.?[0-9]*", text) or not re.search(r"[0-9]", text):
        return 1.0
    return max(1.0, float(text))


TIMEOUT = 30 * timeout_scale(os.environ.get("ZARN_TEST_TIMEOUT_SCALE"))


class Simulator:
    """The zarnsim program on a free port, driven by control commands; stopped by close()."""

    def __init__(self, binary, args):
        self.proc = subprocess.Popen([binary, "--port", "0", "--quiet"] + args,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        head = "zarnsim listening on 127.0.0.1:"
        line = self.read_line()
        if not line.startswith(head):
            self.close()
            raise RuntimeError(f"the simulator did not start: {line!r}")
        self.port = int(line[len(head):])
        self.url = f"tcp://127.0.0.1:{self.port}"

    def read_line(self):
        """One line of its output without the newline, read a byte at a time; "" after the deadline."""
        fd = self.proc.stdout.fileno()
        line = b""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], deadline - time.monotonic())
            if not ready:
                continue
            c = os.read(fd, 1)
            if not c:
                break
            if c == b"\n":
                return line.decode(errors="replace")
            line += c
        return ""

    def query(self, command):
        """Every line of the answer to a control command, the final "ok" or "error" line last."""
        self.proc.stdin.write(command.encode() + b"\n")
        self.proc.stdin.flush()
        lines = []
        while True:
            line = self.read_line()
            if not line:
                return lines
            lines.append(line)
            if line.startswith("ok") or line.startswith("error"):
                return lines

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def run(binary, args, answer, until=None, prompt=b"Password: "):
    """Runs the tool on a pty; types answer once prompt shows. When the output ends with
    until, the tool is stopped with SIGTERM. Returns (text, status)."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execv(binary, [binary] + args)
        finally:
            os._exit(127)
    out = b""
    sent = False
    deadline = time.monotonic() + TIMEOUT
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(fd)
            return out.decode(errors="replace"), None
        # The prompt shows before the tool turns echo off: typing in between would be echoed.
        # So once it shows, the answer waits until the terminal's echo is off, checked again
        # every few milliseconds and on every output.
        prompted = answer is not None and not sent and prompt in out
        if prompted and not termios.tcgetattr(fd)[3] & termios.ECHO:
            os.write(fd, answer + b"\r")
            sent = True
            continue
        ready, _, _ = select.select([fd], [], [], min(left, 0.005) if prompted else left)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # EIO: the child closed the terminal
            break
        if not chunk:
            break
        out += chunk
        if until is not None and out.replace(b"\r\n", b"\n").endswith(until.encode()):
            os.kill(pid, signal.SIGTERM)
            until = None
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    # The terminal turns every newline into CR LF.
    return out.decode(errors="replace").replace("\r\n", "\n"), os.waitstatus_to_exitcode(status)


def main():
    binary = sys.argv[1]
    sim = Simulator(sys.argv[2], ["--user", "admin:hunter2"])
    try:
        return check_all(binary, sim)
    finally:
        sim.close()


def check_all(binary, sim):
    failures = []
    refused = f"Failed connect to '{sim.url}': authentication failed\n"

    def check(name, args, answer, expected, expected_status, user, with_password, secret=None, until=None):
        if sim.query("clear-requests")[-1:] != ["ok clear-requests"]:
            failures.append(f"{name}: the simulator did not clear its requests")
        text, status = run(binary, args + ["-server", sim.url], answer, until)
        if text != expected or status != expected_status:
            failures.append(f"{name}: status {status} (want {expected_status})\n"
                            f"--- got ---\n{text!r}\n--- want ---\n{expected!r}")
        if secret is not None and secret in text:
            failures.append(f"{name}: the typed password was echoed")
        # What the login carried: the user, and a password or none.
        logins = sim.query("requests _INIT_CONNECTION_")[:-1]
        if not logins:
            failures.append(f"{name}: no login reached the simulator")
        for line in logins:
            if f' user:string="{user}"' not in line or (" pass:bytes=" in line) != with_password:
                failures.append(f"{name}: login request {line!r}, want user {user}, "
                                f"{'a' if with_password else 'no'} password")

    # Typed password: prompted on the terminal, nothing typed comes back, and the login with it
    # succeeds; the tool then keeps running until it is stopped.
    check("TypedPassword", ["-m", "x"], b"hunter2",
          START + "Using login name: 'admin'\nPassword: \nCreated monitor on $sys.monitor.x\n\n",
          -signal.SIGTERM, "admin", True, secret="hunter2", until="Created monitor on $sys.monitor.x\n\n")
    # Enter alone: no password, the login still goes ahead (and is refused).
    check("EnterAlone", ["-m", "x"], b"",
          START + "Using login name: 'admin'\nPassword: \n" + refused, 255, "admin", False)
    # A password on the command line: no prompt at all.
    check("PasswordGiven", ["-user", "bob", "-password", "pw", "-m", "x"], None,
          START + refused, 255, "bob", True)

    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
