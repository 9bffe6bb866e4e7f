#!/usr/bin/env python3
"""Where a running server's resident memory sits, from /proc/PID/smaps.

    python3 bench/tools/memory_map.py PID

Sorts every mapping into one of: the main heap ([heap]), the allocator's thread arenas
(anonymous mappings that start on a 64 MiB boundary, as the C library's per-thread heaps do),
thread stacks (anonymous mappings right above a guard page), files (the binary and its
libraries), and other anonymous memory (large blocks mapped on their own). Prints the
resident KiB of each and the thread count.
"""
import os
import sys

pid = int(sys.argv[1])
HEAP_ALIGN = 64 << 20

totals = {}
counts = {}
previous = None
with open(f"/proc/{pid}/smaps") as smaps:
    mapping = None
    for line in smaps:
        fields = line.split()
        if "-" in fields[0] and len(fields) >= 5 and not fields[0].endswith(":"):
            start, end = (int(part, 16) for part in fields[0].split("-"))
            perms = fields[1]
            path = fields[5] if len(fields) > 5 else ""
            if path == "[heap]":
                kind = "main heap"
            elif path.startswith("/"):
                kind = "files"
            elif path.startswith("["):
                kind = "kernel " + path
            elif perms.startswith("---"):
                kind = "guards"
            elif start % HEAP_ALIGN == 0:
                kind = "thread arenas"
            elif previous and previous[1] == start and previous[2].startswith("---") and not previous[3]:
                kind = "thread stacks"
            else:
                kind = "other anonymous"
            mapping = kind
            counts[kind] = counts.get(kind, 0) + 1
            previous = (start, end, perms, path)
        elif fields[0] == "Rss:" and mapping is not None:
            totals[mapping] = totals.get(mapping, 0) + int(fields[1])
threads = len(os.listdir(f"/proc/{pid}/task"))
for kind in sorted(totals, key=lambda k: -totals[k]):
    print(f"{kind:18} {totals[kind]:8} KiB in {counts[kind]} mappings")
print(f"{'total':18} {sum(totals.values()):8} KiB, {threads} threads")
