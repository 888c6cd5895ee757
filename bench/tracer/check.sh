#!/usr/bin/env bash
# Checks the allocation tracer on probe.c: every call the probe makes must be
# in its trace, in order and with the thread, size and addresses it printed;
# a forked child must write a file of its own (the name holds %p) and none
# when the name does not; QDMM_TRACE_ONLY must leave other programs out.
#
#   bench/tracer/check.sh [--build DIR]    prints "tracer: ok" or the fault
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$here/../../build-tracer
[ "${1:-}" = --build ] && build=$2
mkdir -p "$build"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -std=c11 -O1 -Wall -Wextra -Werror -o "$work/probe" "$here/probe.c" -pthread

"$here/record.sh" --build "$build" "$work/one.bin" -- "$work/probe" >"$work/one.txt" 2>"$work/one.err"
"$here/record.sh" --build "$build" "$work/each-%p.bin" -- "$work/probe" >"$work/each.txt" 2>"$work/each.err"
"$here/record.sh" --build "$build" --only not-the-probe "$work/none.bin" -- "$work/probe" >/dev/null 2>&1

python3 - "$work" <<'PY'
import glob, os, struct, sys
work = sys.argv[1]
faults = []

def records(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) % 24:
        faults.append(f"{path}: not whole records")
    return [(t, op, size, ret, given) for op, _, t, size, ret, given in struct.iter_unpack("<BBHIQQ", data)]

def expected(path):
    with open(path) as f:
        return [tuple(int(v) for v in line.split()) for line in f]

def in_order(want, got, what):
    it = iter(got)
    for w in want:
        if not any(g == w for g in it):
            faults.append(f"{what}: no record {w} in order")
            return

one = records(f"{work}/one.bin")
in_order(expected(f"{work}/one.txt"), one, "one file")
if any(t not in (1, 2) for t, *_ in one):
    faults.append("one file: a thread number other than 1 and 2")

files = sorted(glob.glob(f"{work}/each-*.bin"))
child = open(f"{work}/each.err").read().split()[-1]
if len(files) != 2 or f"{work}/each-{child}.bin" not in files:
    faults.append(f"per-process files: {files}, child {child}")
else:
    parent = [p for p in files if not p.endswith(f"-{child}.bin")][0]
    in_order(expected(f"{work}/each.txt"), records(parent), "parent's file")
    mine = records(f"{work}/each-{child}.bin")
    ops = [(t, op, size) for t, op, size, *_ in mine]
    if ops[:2] != [(1, 1, 11), (1, 2, 0)] or mine[0][3] != mine[1][4]:
        faults.append(f"child's file: {mine[:2]}")

if os.path.exists(f"{work}/none.bin"):
    faults.append("QDMM_TRACE_ONLY of another program still wrote a file")

print("tracer: " + ("ok" if not faults else "FAULT\n  " + "\n  ".join(faults)))
sys.exit(1 if faults else 0)
PY
