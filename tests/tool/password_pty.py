#!/usr/bin/env python3
"""Drives zarnmonitor's password prompt through a real pseudo-terminal.

Usage: password_pty.py <zarnmonitor>. Exits 0 when every case passes; prints what differed
otherwise. Each run is bounded by a deadline (scaled by ZARN_TEST_TIMEOUT_SCALE).
"""
import os
import pty
import select
import signal
import sys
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
NO_LOGIN = "Failed connect to 'tcp://localhost:7222': error=255, message=Not implemented\n"
TIMEOUT = 30 * max(1, int(os.environ.get("ZARN_TEST_TIMEOUT_SCALE", "1") or "1"))


def run(binary, args, answer):
    """Runs the tool on a pty; types answer once "Password: " shows. Returns (text, status)."""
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
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # EIO: the child closed the terminal
            break
        if not chunk:
            break
        out += chunk
        if answer is not None and not sent and b"Password: " in out:
            os.write(fd, answer + b"\r")
            sent = True
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    # The terminal turns every newline into CR LF.
    return out.decode(errors="replace").replace("\r\n", "\n"), os.waitstatus_to_exitcode(status)


def main():
    binary = sys.argv[1]
    failures = []

    def check(name, args, answer, expected, expected_status, secret=None):
        text, status = run(binary, args, answer)
        if text != expected or status != expected_status:
            failures.append(f"{name}: status {status} (want {expected_status})\n"
                            f"--- got ---\n{text!r}\n--- want ---\n{expected!r}")
        if secret is not None and secret in text:
            failures.append(f"{name}: the typed password was echoed")

    # Typed password: prompted on the terminal, nothing typed comes back.
    check("TypedPassword", ["-m", "x"], b"hunter2",
          START + "Using login name: 'admin'\nPassword: \n" + NO_LOGIN, 255, secret="hunter2")
    # Enter alone: no password, the login still goes ahead.
    check("EnterAlone", ["-m", "x"], b"",
          START + "Using login name: 'admin'\nPassword: \n" + NO_LOGIN, 255)
    # A password on the command line: no prompt at all.
    check("PasswordGiven", ["-user", "bob", "-password", "pw", "-m", "x"], None,
          START + NO_LOGIN, 255)

    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
