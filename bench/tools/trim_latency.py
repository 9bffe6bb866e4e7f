#!/usr/bin/env python3
"""A keep-alive client's worst wait while a burst of connections ends and memory goes back.

    python3 bench/tools/trim_latency.py [heads|reads] [COUNT] [ROUNDS] [KEEPERS] [PORT] [PID]

KEEPERS keep-alive clients (default 16, so every worker holds some) take turns asking for
/web/a.txt (credentials u:p), one request in flight at a time, a new one every 2 ms. Each
round: 1 s of asking alone (the quiet window), then COUNT clients (default 3000) connect and
stay 2 s (heads: each sends part of a head; reads: each asks for /web/big.bin, a file of a
few MiB, and reads nothing), then all close at once and the asking goes on for 3 s (the trim
window, in which the server gives the burst's memory back). Prints the worst and the 99th
percentile answer time of each window, per round and over all rounds. With the server's PID, its resident size is read after
every answer, and the answers within 250 ms of its steepest fall (the moment the pages go
back) are reported on their own as the trim moment: what other work on the machine adds to
the whole window does not land there by chance.
"""
import base64
import socket
import sys
import time

mode = sys.argv[1] if len(sys.argv) > 1 else "heads"
count = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
keeper_count = int(sys.argv[4]) if len(sys.argv) > 4 else 16
port = int(sys.argv[5]) if len(sys.argv) > 5 else 7878
pid = int(sys.argv[6]) if len(sys.argv) > 6 else None
auth = base64.b64encode(b"u:p").decode()
request = f"GET /web/a.txt HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {auth}\r\n\r\n".encode()

keepers = []
turn = 0


def connect_keeper():
    keeper = socket.create_connection(("127.0.0.1", port), timeout=10)
    keeper.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return keeper


def ask_once():
    """One request on the next keeper; returns its answer time in ms."""
    global turn
    index = turn % len(keepers)
    turn += 1
    started = time.perf_counter()
    keeper = keepers[index]
    keeper.send(request)
    answer = b""
    while b"\r\n\r\n" not in answer or not answer.endswith(b"hello\n"):
        piece = keeper.recv(4096)
        if not piece:
            raise OSError("keeper closed")
        answer += piece
    if not answer.startswith(b"HTTP/1.1 200"):
        raise OSError(f"answer {answer[:40]!r}")
    return (time.perf_counter() - started) * 1000


def rss_kib():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


def trim_moment(timed):
    """The answers within 250 ms of the steepest fall of the resident size, and that fall."""
    if len(timed) < 2:
        return [], 0
    fall, at = max((timed[i - 1][2] - timed[i][2], timed[i][0]) for i in range(1, len(timed)))
    return [latency for when, latency, _ in timed if abs(when - at) <= 0.25], fall


def ask_for(seconds, samples, between=None, timed=None):
    """Asks every 2 ms for `seconds`, calling `between` (if any) between requests until it
    returns False."""
    until = time.perf_counter() + seconds
    next_at = time.perf_counter()
    while time.perf_counter() < until:
        if between is not None and between() is False:
            between = None
        now = time.perf_counter()
        if now < next_at:
            time.sleep(next_at - now)
        samples.append(ask_once())
        if timed is not None:
            timed.append((time.perf_counter(), samples[-1], rss_kib()))
        next_at += 0.002


def summary(samples):
    ordered = sorted(samples)
    p99 = ordered[int(len(ordered) * 0.99)] if ordered else 0.0
    return f"worst {ordered[-1] if ordered else 0.0:6.2f} ms, p99 {p99:5.2f} ms, {len(ordered)} answers"


for _ in range(keeper_count):
    keepers.append(connect_keeper())

totals = {"quiet": [], "burst": [], "trim": [], "moment": []}
for number in range(1, rounds + 1):
    quiet, burst, trim = [], [], []
    ask_for(1.0, quiet)
    clients = []

    def open_some():
        # Connect in slices so the keepers go on asking meanwhile.
        for _ in range(50):
            if len(clients) >= count:
                return False
            client = socket.socket()
            if mode == "reads":
                client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                client.connect(("127.0.0.1", port))
                client.send(f"GET /web/big.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {auth}\r\n\r\n".encode())
            else:
                client.connect(("127.0.0.1", port))
                client.send(b"GET /web/a.txt HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            clients.append(client)
        return True

    while open_some():
        ask_for(0.01, burst)
    ask_for(2.0, burst)
    for client in clients:
        client.close()
    timed = [] if pid else None
    ask_for(3.0, trim, timed=timed)
    print(f"round {number}: quiet {summary(quiet)}; burst {summary(burst)}; trim window {summary(trim)}")
    if pid:
        moment, fall = trim_moment(timed)
        print(f"  trim moment (resident size fell {fall} KiB): {summary(moment)}")
        totals["moment"] += moment
    totals["quiet"] += quiet
    totals["burst"] += burst
    totals["trim"] += trim
print(f"all rounds: quiet {summary(totals['quiet'])}; trim window {summary(totals['trim'])}")
if pid:
    print(f"all rounds: trim moment {summary(totals['moment'])}")
