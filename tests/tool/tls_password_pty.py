#!/usr/bin/env python3
"""Drives zarnmonitor's TLS key-password prompt through a real pseudo-terminal.

Usage: tls_password_pty.py <zarnmonitor> <zarnsim> <ca.pem> <server.pem> <server-key.pem>
<client.pem> <client-key.p8> <key password>. The simulator serves TLS on a free port of 127.0.0.1
and requires a client certificate signed by the CA; the tool's key is encrypted and no
-ssl_password is given, so the tool must ask for it without echo. Exits 0 when every case passes;
prints what differed otherwise.
"""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from password_pty import START, Simulator, run  # noqa: E402

PROMPT = "Enter TLS password: "


def main():
    binary, sim_binary, ca, cert, key, client, client_key, password = sys.argv[1:9]
    sim = Simulator(sim_binary, ["--user", "admin:hunter2", "--tls-cert", cert, "--tls-key", key,
                                 "--tls-ca", ca])
    url = f"ssl://127.0.0.1:{sim.port}"
    common = ["-server", url, "-user", "admin", "-password", "hunter2", "-ssl_trusted", ca,
              "-ssl_identity", client, "-ssl_key", client_key, "-m", "x"]
    created = "Created monitor on $sys.monitor.x\n\n"
    failures = []
    try:
        # The right password typed: the key is read, the TLS login succeeds, nothing typed shows.
        text, status = run(binary, common, password.encode(), until=created, prompt=PROMPT.encode())
        want = START + PROMPT + "\n" + created
        if text != want or status != -signal.SIGTERM:
            failures.append(f"TypedKeyPassword: status {status}\n--- got ---\n{text!r}\n--- want ---\n{want!r}")
        if password in text:
            failures.append("TypedKeyPassword: the typed password was echoed")
        logins = sim.query("requests _INIT_CONNECTION_")[:-1]
        if len(logins) != 1:
            failures.append(f"TypedKeyPassword: {len(logins)} logins reached the simulator, want 1")
        sim.query("clear-requests")

        # A wrong password typed: the tool says so and stops before connecting.
        text, status = run(binary, common, b"not-the-password", prompt=PROMPT.encode())
        want = (START + PROMPT + "\nError: unable to load file '" + client_key +
                "' specified by -ssl_key: wrong or missing password (-ssl_password)\n")
        if text != want or status != 254:
            failures.append(f"WrongKeyPassword: status {status}\n--- got ---\n{text!r}\n--- want ---\n{want!r}")
        if sim.query("requests _INIT_CONNECTION_")[:-1]:
            failures.append("WrongKeyPassword: a login reached the simulator")
    finally:
        sim.close()
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
