#!/usr/bin/env bash
# Builds the libFuzzer harness with clang and runs it from the corpus kept in
# the tree: scripts/fuzz.sh [seconds] (default 60). Extra arguments go to the
# fuzzer (e.g. -runs=N). The harness is a checking build at level 2
# (QDMM_CHECKING): the module's own asserts, the lock ranks and the invariant
# checker after every block operation run on every input.
# QDMM_FUZZ_BUILD names the build directory (default build/fuzz), so that
# runs beside each other do not share one. The fuzzer runs in that
# directory: the logs of -jobs (fuzz-N.log) and any crash-* input land there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if ! command -v clang++ >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q "ok installed"; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang libclang-rt-14-dev
fi
seconds=${1:-60}
shift || true
build=${QDMM_FUZZ_BUILD:-build/fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQDMM_SANITIZE=fuzz -DQDMM_CHECKING=2 -DQDMM_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target fs_fuzzer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp tests/fuzz/corpus/* "$work"/ 2>/dev/null || true
cd "$build"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  tests/fuzz/fs_fuzzer -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$@" "$work"
