#!/usr/bin/env bash
# Records the heap calls of a program with the allocation tracer
# (alloc_tracer.c beside this script), into the 24-byte records of
# ../shared/traces/README.md.
#
#   bench/tracer/record.sh [--only NAME] [--build DIR] OUT -- COMMAND [ARG...]
#
#   OUT          the trace file; "%p" in it stands for the process id, for a
#                command whose every process is to be recorded
#   --only NAME  record only the processes whose executable is NAME (e.g.
#                cc1plus under the g++ driver); the others write nothing
#   --build DIR  where the tracer library is built (default
#                <repo>/build-tracer)
#
# The command runs with the tracer preloaded and its exit status is this
# script's. bench/tracer/trace_stats.py prints a trace's figures.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-tracer
only=""
while (($#)); do
  case $1 in
    --only) only=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 3 ] && [ "$2" = -- ] || { sed -n '4,13p' "$0" >&2; exit 2; }
out=$1
shift 2

library=$build/alloc_tracer.so
source=$root/bench/tracer/alloc_tracer.c
mkdir -p "$build"
if [ ! -f "$library" ] || [ "$source" -nt "$library" ]; then
  cc -std=c11 -O2 -g -fPIC -shared -Wall -Wextra -Werror -fvisibility=hidden \
    -o "$library.part" "$source" -ldl -pthread
  mv "$library.part" "$library"
fi

QDMM_TRACE_FILE=$out QDMM_TRACE_ONLY=$only LD_PRELOAD=$library exec "$@"
