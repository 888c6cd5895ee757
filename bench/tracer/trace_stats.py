#!/usr/bin/env python3
"""Prints the figures of allocation traces, as the traces' README tables give
them: records, threads, the peak of the live bytes requested and the peak of
the number of live blocks (each at its own moment), and the requested sizes at the 50th and 99th
percentile and the largest, over the calls that ask for a size (malloc,
calloc, realloc).

    bench/tracer/trace_stats.py TRACE.bin[.zst] ...

A live address handed out again, or released without having been handed out,
is counted (the replay of bench/workload/trace.cpp releases the old block, or
skips the call); the peak is that of the replay's view of the heap.
"""
import struct
import subprocess
import sys

RECORD = struct.Struct("<BBHIQQ")
MALLOC, FREE, REALLOC, CALLOC = 1, 2, 3, 4


def read(path):
    if path.endswith(".zst"):
        return subprocess.run(["zstd", "-dcq", "--", path], check=True, stdout=subprocess.PIPE).stdout
    with open(path, "rb") as f:
        return f.read()


def figures(data):
    live = {}  # address -> size requested
    live_bytes = peak_bytes = peak_blocks = 0
    sizes = []
    threads = set()
    reused = unknown = failed = 0

    def get(addr, size):
        nonlocal live_bytes, reused
        if addr in live:
            reused += 1
            live_bytes -= live.pop(addr)
        live[addr] = size
        live_bytes += size

    def drop(addr):
        nonlocal live_bytes
        live_bytes -= live.pop(addr)

    for op, _unused, thread, size, returned, given in RECORD.iter_unpack(data):
        threads.add(thread)
        if op in (MALLOC, CALLOC):
            sizes.append(size)
            if returned:
                get(returned, size)
            else:
                failed += 1
        elif op == FREE:
            if given in live:
                drop(given)
            else:
                unknown += 1
        elif op == REALLOC:
            sizes.append(size)
            if given and given in live:
                if returned:
                    drop(given)
                    get(returned, size)
                elif size == 0:
                    drop(given)
                else:
                    failed += 1
            elif returned:
                unknown += given != 0
                get(returned, size)
            else:
                failed += 1
        peak_bytes = max(peak_bytes, live_bytes)
        peak_blocks = max(peak_blocks, len(live))
    sizes.sort()
    pick = lambda q: sizes[min(len(sizes) - 1, int(q * len(sizes)))] if sizes else 0
    return {"records": len(data) // RECORD.size, "threads": len(threads), "peak_bytes": peak_bytes,
            "peak_blocks": peak_blocks, "p50": pick(0.50), "p99": pick(0.99),
            "max": sizes[-1] if sizes else 0, "reused_live": reused, "unknown": unknown, "failed": failed}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    for path in sys.argv[1:]:
        data = read(path)
        if len(data) % RECORD.size:
            print(f"{path}: {len(data) % RECORD.size} bytes past the last whole record", file=sys.stderr)
        f = figures(data)
        print(f"{path}: {f['records']:,} records, {f['threads']} thread(s); "
              f"peak live {f['peak_bytes'] / 1e6:.1f} MB in {f['peak_blocks']:,} blocks; "
              f"sizes p50 {f['p50']:,} B, p99 {f['p99']:,} B, max {f['max']:,} B; "
              f"live address handed out again {f['reused_live']}, unknown address {f['unknown']}, "
              f"failed {f['failed']}")


if __name__ == "__main__":
    main()
