#!/usr/bin/env python3
"""Memory and logged-in latency of a running server while clients without credentials
flood it with large request heads that never end.

    python3 bench/tools/head_flood.py PID [--connections 8000] [--head-kib 127 | --head-bytes N]
        [--seconds 10] [--clients 4] [--path /] [--port 7878] [--user u] [--password p] [--renew]

COUNT connections (loopback only) each send HEAD-KIB KiB (or HEAD-BYTES bytes) of a request
head without its final empty line and without credentials, then hold still. With --renew, a
flood connection that the server closed is opened again at once, as an attacker would.
Meanwhile CLIENTS logged-in clients (one process each, keep-alive, on the last CPU of the
script's affinity) ask for GET PATH one after another, 5 ms apart, and time every answer.
After SECONDS everything closes and the script prints the server's peak resident size
(sampled every 20 ms, and VmHWM) and its growth per open flood connection, the clients'
latency percentiles and how the flood connections ended. Raise `ulimit -n` above COUNT, here
and for the server.
"""
import argparse
import base64
import errno
import multiprocessing
import os
import selectors
import socket
import time

MAX_CONNECTIONS = 20000
MAX_SECONDS = 60


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def logged_in_client(port, path, auth, stop_at, results):
    """Asks GET path on one keep-alive connection until stop_at; reports each latency in ms."""
    request = f"GET {path} HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {auth}\r\n\r\n".encode()
    latencies, failures = [], 0
    conn = None
    while time.monotonic() < stop_at:
        try:
            if conn is None:
                conn = socket.create_connection(("127.0.0.1", port), timeout=10)
            started = time.perf_counter()
            conn.sendall(request)
            answer = read_answer(conn)
            latencies.append((time.perf_counter() - started) * 1000)
            if not answer.startswith(b"HTTP/1.1 200"):
                failures += 1
        except OSError:
            failures += 1
            conn = None
        time.sleep(0.005)
    results.put((latencies, failures))


def read_answer(conn):
    """One whole answer: its head, then content-length bytes of body."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise OSError("closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise OSError("closed")
        body += chunk
    return head


class Flood:
    """The flood connections, driven by one selector: each sends its head, then waits."""

    def __init__(self, port, count, head, renew):
        self.port, self.count, self.head, self.renew = port, count, head, renew
        self.selector = selectors.DefaultSelector()
        self.open = 0
        self.opened = 0
        self.endings = {}
        self.fully_sent = 0

    def connect(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        err = sock.connect_ex(("127.0.0.1", self.port))
        if err not in (0, errno.EINPROGRESS):
            sock.close()
            self.note(f"connect error {errno.errorcode.get(err, err)}")
            return
        self.selector.register(sock, selectors.EVENT_WRITE | selectors.EVENT_READ, [0, b""])
        self.open += 1
        self.opened += 1

    def note(self, ending):
        self.endings[ending] = self.endings.get(ending, 0) + 1

    def end(self, sock, state):
        answer = state[1]
        self.note(answer.split(b"\r\n", 1)[0].decode(errors="replace") if answer else "closed without answer")
        self.selector.unregister(sock)
        sock.close()
        self.open -= 1
        if self.renew:
            self.connect()

    def step(self, timeout):
        for key, mask in self.selector.select(timeout):
            sock, state = key.fileobj, key.data
            if mask & selectors.EVENT_READ:
                try:
                    data = sock.recv(4096)
                except OSError:
                    data = b""
                if data:
                    state[1] += data
                    continue
                self.end(sock, state)
                continue
            if mask & selectors.EVENT_WRITE:
                try:
                    state[0] += sock.send(self.head[state[0]:])
                except BlockingIOError:
                    continue
                except OSError:
                    self.end(sock, state)
                    continue
                if state[0] == len(self.head):
                    self.fully_sent += 1
                    self.selector.modify(sock, selectors.EVENT_READ, state)

    def close_all(self):
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


def percentile(sorted_values, share):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(share * len(sorted_values)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("pid", type=int)
    parser.add_argument("--connections", type=int, default=8000)
    parser.add_argument("--head-kib", type=int, default=127)
    parser.add_argument("--head-bytes", type=int, help="exact head length; overrides --head-kib")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--path", default="/")
    parser.add_argument("--port", type=int, default=7878)
    parser.add_argument("--user", default="u")
    parser.add_argument("--password", default="p")
    parser.add_argument("--renew", action="store_true")
    args = parser.parse_args()
    count = min(args.connections, MAX_CONNECTIONS)
    seconds = min(args.seconds, MAX_SECONDS)

    auth = base64.b64encode(f"{args.user}:{args.password}".encode()).decode()
    head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Filler: "
    head_bytes = args.head_bytes if args.head_bytes else args.head_kib * 1024
    head += b"a" * (head_bytes - len(head))

    idle = status_field(args.pid, "VmRSS")
    started = time.monotonic()
    stop_at = started + seconds
    # With two CPUs or more, the clients get the last one to themselves, so the flood's own
    # work does not show in their latency.
    cpus = sorted(os.sched_getaffinity(0))
    client_cpus, flood_cpus = ({cpus[-1]}, set(cpus[:-1])) if len(cpus) > 1 else (set(cpus), set(cpus))
    os.sched_setaffinity(0, client_cpus)
    results = multiprocessing.Queue()
    clients = [multiprocessing.Process(target=logged_in_client, args=(args.port, args.path, auth, stop_at, results))
               for _ in range(args.clients)]
    for client in clients:
        client.start()
    os.sched_setaffinity(0, flood_cpus)

    flood = Flood(args.port, count, head, args.renew)
    peak, peak_open = idle, 0
    last_sample = 0.0
    while time.monotonic() < stop_at:
        # Opens in batches, so the heads already open are sent while more connect.
        for _ in range(min(256, count - flood.opened)):
            flood.connect()
        flood.step(0.005)
        now = time.monotonic()
        if now - last_sample >= 0.02:
            last_sample = now
            rss = status_field(args.pid, "VmRSS")
            if rss > peak:
                peak = rss
            peak_open = max(peak_open, flood.open)
    hwm = status_field(args.pid, "VmHWM")
    flood.close_all()

    latencies, failures = [], 0
    for _ in clients:
        got, failed = results.get()
        latencies += got
        failures += failed
    for client in clients:
        client.join()
    latencies.sort()
    time.sleep(1)
    after = status_field(args.pid, "VmRSS")

    print(f"flood: {count} connections, {head_bytes} byte heads without credentials, {seconds:g} s"
          f"{', renewed' if args.renew else ''}; most open at once {peak_open}; heads fully sent {flood.fully_sent}")
    print(f"flood endings: {dict(sorted(flood.endings.items()))}")
    print(f"server RSS: idle {idle / 1024:.1f} MiB, peak sampled {peak / 1024:.1f} MiB, VmHWM {hwm / 1024:.1f} MiB,"
          f" 1 s after the flood {after / 1024:.1f} MiB"
          + (f"; growth per open connection {(peak - idle) / peak_open:.1f} KiB" if peak_open else ""))
    print(f"logged-in clients: {args.clients}, {len(latencies)} answers, {failures} failures; latency ms"
          f" p50 {percentile(latencies, 0.5):.2f} p99 {percentile(latencies, 0.99):.2f}"
          f" max {latencies[-1] if latencies else float('nan'):.2f}")


if __name__ == "__main__":
    main()
