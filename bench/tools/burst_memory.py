#!/usr/bin/env python3
"""Resident size of a running server before, during and after a burst of hostile clients.

    python3 bench/tools/burst_memory.py PID [slow-header|slow-read] [COUNT] [PORT] [KEEPERS]

slow-header: COUNT clients send a head one byte a second until the server's 5 s head
time-out answers 408. slow-read: COUNT clients ask for /web/big.bin (credentials u:p; a
file of a few MiB) and read nothing for 5 s. Then every client closes, and the server's
VmRSS is printed 1, 2, 5 and 10 s after its last connection is gone. With KEEPERS, that
many keep-alive clients (credentials u:p) ask for /web/a.txt every 2 s from before the
burst to the end, as health checks and open browsers do, so no worker is ever empty; the
times are then counted from the moment only they are left. Raise `ulimit -n` above COUNT
(slow-read needs twice COUNT on the server side).
"""
import base64
import os
import socket
import sys
import time

pid = int(sys.argv[1])
mode = sys.argv[2] if len(sys.argv) > 2 else "slow-header"
count = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
port = int(sys.argv[4]) if len(sys.argv) > 4 else 7878
keeper_count = int(sys.argv[5]) if len(sys.argv) > 5 else 0
auth = base64.b64encode(b"u:p").decode()


def rss_kib():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


def descriptors():
    return len(os.listdir(f"/proc/{pid}/fd"))


keepers = [None] * keeper_count
last_asked = 0.0


def ask(index):
    """One request on keeper `index`, connecting it first if it has no connection."""
    if keepers[index] is None:
        keepers[index] = socket.create_connection(("127.0.0.1", port), timeout=30)
    keepers[index].send(f"GET /web/a.txt HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {auth}\r\n\r\n".encode())
    answer = keepers[index].recv(65536)
    if not answer.startswith(b"HTTP/1.1 200"):
        raise OSError(f"answer {answer[:40]!r}")


def keep_asking():
    """Each keeper sends one request and reads its answer, at most once every 2 s. A keeper
    whose connection the server closed (its keep-alive time ran out) connects again."""
    global last_asked
    if time.time() - last_asked < 2:
        return
    last_asked = time.time()
    for index in range(keeper_count):
        try:
            ask(index)
        except OSError:
            keepers[index] = None
            ask(index)


keep_asking()
time.sleep(1)
idle_fds = descriptors()
idle = rss_kib()
print(f"idle: {idle} KiB, {idle_fds} descriptors, {keeper_count} keep-alive clients")
clients = []
for _ in range(count):
    keep_asking()
    client = socket.socket()
    if mode == "slow-read":
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.connect(("127.0.0.1", port))
        client.send(f"GET /web/big.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {auth}\r\n\r\n".encode())
    else:
        client.connect(("127.0.0.1", port))
        client.send(b"GET /web/a.txt HTTP/1.1\r\nHost: x\r\nX-Slow: ")
    clients.append(client)
peak = 0
for _ in range(8 if mode == "slow-header" else 5):
    if mode == "slow-header":
        for client in clients:
            try:
                client.send(b"a")
            except OSError:
                pass
    peak = max(peak, rss_kib())
    keep_asking()
    time.sleep(1)
print(f"{count} {mode} clients: peak seen {peak} KiB")
for client in clients:
    client.close()
closed = time.time()
while descriptors() > idle_fds and time.time() - closed < 30:
    keep_asking()
    time.sleep(0.05)
gone = time.time()
print(f"last connection gone {gone - closed:.1f} s after the clients closed: {rss_kib()} KiB")
for after in (1, 2, 5, 10):
    while time.time() < gone + after:
        keep_asking()
        time.sleep(min(0.1, max(0.0, gone + after - time.time())))
    now = rss_kib()
    print(f"+{after} s: {now} KiB ({now / idle:.2f} x idle)")
