#!/usr/bin/env bash
# Builds (when needed) and runs the main job: qdmm with the given arguments,
# "version" when none are given.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target qdmm qdmemmgr
if (($# == 0)); then set -- version; fi
exec build/default/tools/qdmm/qdmm "$@"
