#!/usr/bin/env python3
"""Clients that send one byte of a head right around their 5 s first-head deadline.

    python3 bench/tools/deadline_probe.py [COUNT] [PORT]

COUNT clients (default 4000) connect at once, wait until 4.5 to 5.5 s after connecting
(spread evenly), send one byte, then wait. Every one must get its 408 answer, or be closed,
within 10 s of its byte; the script prints how many are still silent and open then, and
exits 1 if any is. Raise `ulimit -n` above COUNT.
"""
import selectors
import socket
import sys
import time

count = int(sys.argv[1]) if len(sys.argv) > 1 else 4000
port = int(sys.argv[2]) if len(sys.argv) > 2 else 7878

clients = []
for _ in range(count):
    client = socket.create_connection(("127.0.0.1", port))
    client.setblocking(False)
    clients.append((client, time.time()))

for i, (client, opened) in enumerate(clients):
    send_at = opened + 4.5 + i / count
    time.sleep(max(0.0, send_at - time.time()))
    try:
        client.send(b"G")
    except OSError:
        pass

selector = selectors.DefaultSelector()
for client, _ in clients:
    selector.register(client, selectors.EVENT_READ)
open_clients = {client for client, _ in clients}
answered = 0
until = time.time() + 10
while open_clients and time.time() < until:
    for key, _ in selector.select(timeout=0.5):
        client = key.fileobj
        try:
            data = client.recv(4096)
        except OSError:
            data = b""
        if data.startswith(b"HTTP/1.1 408"):
            answered += 1
        selector.unregister(client)
        open_clients.discard(client)
        client.close()
print(f"{count} clients: {answered} answered 408, {count - answered - len(open_clients)} closed otherwise, "
      f"{len(open_clients)} still silent and open 10 s after their byte")
sys.exit(1 if open_clients else 0)
