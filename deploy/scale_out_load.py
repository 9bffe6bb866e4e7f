#!/usr/bin/env python3
"""Keep-alive load through a balancer; every answer must be a 200 with the exact file.

usage: scale_out_load.py HOST PORT USER:PASSWORD WEB_DIR PROGRESS_FILE STOP_FILE CONNECTIONS SECONDS

Each connection asks in turn for / and /web/big.bin and compares status, length and body
with the files below WEB_DIR. Half the connections stay open; the other half close after
three requests, as browsers come and go, so the balancer keeps opening new connections. The answering instance is read from the x-served-by header.
PROGRESS_FILE is rewritten a few times a second with the counts so far; the run ends when
STOP_FILE exists or after SECONDS. The last line of output is the summary as JSON.
With LOAD_CAFILE set in the environment the connections use TLS, trusting that certificate.
"""
import asyncio
import base64
import json
import os
import ssl
import sys
import time


class Tally:
    def __init__(self):
        self.answers = 0
        self.served = {}
        self.errors = 0
        self.first_errors = []

    def error(self, text):
        self.errors += 1
        if len(self.first_errors) < 10:
            self.first_errors.append(text)

    def snapshot(self):
        return {"answers": self.answers, "served": dict(self.served), "errors": self.errors,
                "first_errors": list(self.first_errors)}


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    fields = {}
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            fields.setdefault(name.strip().lower(), value.strip())
    body = await reader.readexactly(int(fields.get("content-length", "0")))
    return status, fields, body


def request(path, auth, close):
    last = "Connection: close\r\n" if close else ""
    return f"GET {path} HTTP/1.1\r\nHost: postern\r\nAuthorization: Basic {auth}\r\n{last}\r\n".encode()


async def connection(host, port, auth, expected, tally, done, per_connection, tls):
    turn = 0
    while not done():
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port, ssl=tls), 10)
        except (OSError, ssl.SSLError, asyncio.TimeoutError) as e:
            tally.error(f"connect: {e!r}")
            await asyncio.sleep(0.05)
            continue
        try:
            sent = 0
            while not done():
                path = list(expected)[turn % len(expected)]
                turn += 1
                sent += 1
                writer.write(request(path, auth, sent == per_connection))
                status, fields, body = await asyncio.wait_for(read_answer(reader), 20)
                if status != 200 or body != expected[path]:
                    tally.error(f"{path}: status {status}, {len(body)} of {len(expected[path])} bytes")
                else:
                    tally.answers += 1
                    server = fields.get("x-served-by", "?")
                    tally.served[server] = tally.served.get(server, 0) + 1
                if sent == per_connection or fields.get("connection", "").lower() == "close":
                    break
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError,
                ValueError, IndexError) as e:
            tally.error(f"exchange: {e!r}")
        finally:
            writer.close()


async def main():
    host, port, credentials, web, progress, stop_file, conns, seconds = sys.argv[1:9]
    auth = base64.b64encode(credentials.encode()).decode()
    with open(os.path.join(web, "index.html"), "rb") as f:
        index = f.read()
    with open(os.path.join(web, "big.bin"), "rb") as f:
        big = f.read()
    expected = {"/": index, "/web/big.bin": big}
    deadline = time.monotonic() + float(seconds)
    tally = Tally()
    cafile = os.environ.get("LOAD_CAFILE")
    tls = ssl.create_default_context(cafile=cafile) if cafile else None

    def done():
        return time.monotonic() >= deadline or os.path.exists(stop_file)

    async def report():
        while not done():
            with open(progress + ".tmp", "w") as f:
                json.dump(tally.snapshot(), f)
            os.replace(progress + ".tmp", progress)
            await asyncio.sleep(0.2)

    await asyncio.gather(report(), *(connection(host, int(port), auth, expected, tally, done, 3 if k % 2 else 0, tls)
                                     for k in range(int(conns))))
    print(json.dumps(tally.snapshot()))


asyncio.run(main())
