#!/usr/bin/env python3
"""Does a server build survive many connections ending together, run after run?

    python3 bench/tools/burst_end_survival.py BINARY [RUNS] [COUNT] [PORT]

Each run starts BINARY afresh (credentials u:p) in a temporary directory whose ./web holds
a small file and a 1 MiB one, so the process's first release of memory after a burst is
exercised every time. COUNT clients (default 600, spread over every worker) ask for the
large file and read only part of it, so chunk reads are in flight; then all close in the
same instant. 0.6 s later (a tick of every worker has seen them end) it is paused for 1 s
(SIGSTOP, as a VM pause or a swap stall would), then continued: every worker wakes in the
same instant with its next tick overdue, so whatever the workers do about the burst's memory
on that tick they do at once. (Against the build in which each worker trimmed the allocator
itself, 19 of 20 runs crashed; pausing 0.2 s after the end instead, 3 of 20.) 2 s later the server gets SIGTERM and must exit with
status 0 and write nothing. Run it on the address-checked build
(build/asan/postern) and under the CPUs the server should spread over, e.g.
`taskset -c 8-11`. Prints one line per failed run and ends with "N passed, M failed".
"""
import base64
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

binary = os.path.abspath(sys.argv[1])
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
count = int(sys.argv[3]) if len(sys.argv) > 3 else 600
port = int(sys.argv[4]) if len(sys.argv) > 4 else 7878
auth = base64.b64encode(b"u:p").decode()


def wait_for_port(deadline):
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def one_run(root):
    env = dict(os.environ, BASIC_AUTH_USER="u", BASIC_AUTH_PASSWORD="p")
    server = subprocess.Popen([binary], cwd=root, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        if not wait_for_port(time.time() + 20):
            return "never listened"
        clients = []
        for _ in range(count):
            client = socket.socket()
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            client.connect(("127.0.0.1", port))
            client.send(f"GET /web/big.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {auth}\r\n\r\n".encode())
            clients.append(client)
        time.sleep(1.0)
        for client in clients:
            client.setblocking(False)
            try:
                client.recv(2048)
            except OSError:
                pass
        # Reset, not FIN: every connection ends in the same instant, mid-answer.
        for client in clients:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            client.close()
        time.sleep(0.6)
        server.send_signal(signal.SIGSTOP)
        time.sleep(1.0)
        server.send_signal(signal.SIGCONT)
        time.sleep(2.0)
        server.send_signal(signal.SIGTERM)
        out, err = server.communicate(timeout=60)
    except Exception as error:  # the run failed: say how, and end the server
        server.kill()
        server.communicate()
        return f"probe error: {error}"
    if server.returncode != 0 or out or err:
        first = (err or out).decode(errors="replace").strip().splitlines()[:3]
        return f"exit {server.returncode}: {' | '.join(first)}"
    return None


passed = failed = 0
with tempfile.TemporaryDirectory() as root:
    os.mkdir(os.path.join(root, "web"))
    with open(os.path.join(root, "web", "a.txt"), "w") as small:
        small.write("hello\n")
    with open(os.path.join(root, "web", "big.bin"), "wb") as big:
        big.write(os.urandom(1 << 20))
    for number in range(1, runs + 1):
        problem = one_run(root)
        if problem is None:
            passed += 1
        else:
            failed += 1
            print(f"run {number}: {problem}", flush=True)
print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
