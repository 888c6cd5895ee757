#!/usr/bin/env bash
# Builds (when needed) and runs the main job: qdmm with the given arguments,
# "run" (the simulated server with the default workload) when none are given.
# qdmm runs in the caller's directory, so that relative paths given to it
# (--config, --report-dir) and its default ./qdmm-reports are the caller's.
# Everything the set-up and the build print goes to stderr: stdout is qdmm's
# alone, so that `scripts/run.sh run --json | jq .` reads a clean document.
set -euo pipefail
here=$PWD
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup.sh >&2
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target qdmm qdmemmgr qdmm_docs >&2
cd "$here"
if (($# == 0)); then set -- run; fi
exec "$root/build/default/tools/qdmm/qdmm" "$@"
