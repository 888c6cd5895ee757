#!/usr/bin/env bash
# Runs the multi-threaded malloc programs of bench/mt under the module's
# malloc library (libqdmalloc.so, through LD_PRELOAD), under glibc's malloc,
# mimalloc, jemalloc and tcmalloc, and under the same-design yardstick
# glibc-nocache (glibc's malloc with GLIBC_TUNABLES=glibc.malloc.tcache_count=0:
# glibc.malloc.mxfast=0 in the program's environment: no tcache, no
# fastbins), and compares what each program measures and its peak resident set.
#
#   bench/mt_programs.sh --cpus 8-14           3 repetitions, about 4 minutes
#   bench/mt_programs.sh --quick --cpus 8-14   1 repetition, shorter runs, under a minute
#
# The programs (bench/mt/README.md tells what each follows), each checking
# its own blocks and exiting non-zero when one comes back damaged:
#   larson         chains of workers replacing 10-500 byte blocks, handing
#                  their slots on to a successor thread; ops (malloc + free)
#                  per second over 2 s of wall time (0.5 s with --quick)
#   xmalloc        producers allocate 8-256 byte blocks, consumers free
#                  them; ops per second over 2 s (0.5 s)
#   mstress        power-law sizes, realloc, blocks passed between threads,
#                  10 rounds of fresh threads; wall time of fixed work
#                  (scale 10; 2 with --quick)
#   glibc-thread   a 1,024-block working set per thread, 8 B to 32 KiB;
#                  iterations (free + malloc) per second per thread over 2 s (0.5 s)
#   cache-scratch  passive false sharing on 8-byte objects; wall time of
#                  fixed work (scale 10; 3 with --quick)
#
# The runs are interleaved: module, glibc, mimalloc, jemalloc, tcmalloc,
# glibc-nocache, then the next program, and the whole round again for every
# repetition, every process pinned with taskset. Peak RSS is GNU time's %M.
#
# Prints a markdown table of the medians with their ratios to the best peer
# (of the four; the yardstick is not one) and to the yardstick, and writes
# every run to <build>/mt_programs.tsv and the table to <build>/mt_programs.md.
# A ratio is the row's figure over the best peer's or the yardstick's: above
# 1 is better for a rate, below 1 for a time.
#
# Options:
#   --quick          1 repetition and shorter runs
#   --reps N         repetitions (default 3; 1 with --quick)
#   --threads N      threads per program (default 8)
#   --cpus LIST      taskset core list (default 8-14)
#   --build DIR      build directory (default <repo>/build-mtprog)
#   --library PATH   the module's malloc library (default: build target
#                    qdmalloc in the build directory; without that target
#                    only the peers run)
#   --only LIST      programs to run, of larson,xmalloc,mstress,glibc-thread,
#                    cache-scratch (default all)
#   --timeout S      the longest any one run may take (default 120)
#   --no-build       do not build; use --library and what the build dir holds
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-mtprog
library=""
reps=""
quick=0
cpus=8-14
threads=8
only=larson,xmalloc,mstress,glibc-thread,cache-scratch
cap=120
do_build=1

. "$root/bench/peers.sh"

declare -A valued_options=([--library]=library [--timeout]=cap [--threads]=threads)
parse_options 3 "$@"
[[ $cap =~ ^[1-9][0-9]*$ ]] || { say "mt_programs.sh: --timeout needs a positive number of seconds"; exit 2; }
if ! [[ $threads =~ ^[1-9][0-9]*$ ]] || ((threads > 1024)); then
  say "mt_programs.sh: --threads needs a number from 1 to 1024"; exit 2
fi

# Per program: its executable, its scale (full, quick), the figure read off
# its line, whether more of it is better, and how the table shows it.
declare -A binary=([larson]=mt_larson [xmalloc]=mt_xmalloc [mstress]=mt_mstress
                   [glibc-thread]=mt_glibc_thread [cache-scratch]=mt_cache_scratch)
declare -A full_scale=([larson]=2 [xmalloc]=2 [mstress]=10 [glibc-thread]=2 [cache-scratch]=10)
declare -A quick_scale=([larson]=0.5 [xmalloc]=0.5 [mstress]=2 [glibc-thread]=0.5 [cache-scratch]=3)
declare -A figure=([larson]=ops_per_s [xmalloc]=ops_per_s [mstress]=seconds
                   [glibc-thread]=iterations_per_s_per_thread [cache-scratch]=seconds)

die() { say "mt_programs.sh: $*"; exit 1; }

IFS=, read -r -a programs <<<"$only"
for p in "${programs[@]}"; do
  [ -n "${binary[$p]+set}" ] || { say "mt_programs.sh: unknown program $p (${!binary[*]})"; exit 2; }
done
declare -A scale
for p in "${programs[@]}"; do
  if ((quick)); then scale[$p]=${quick_scale[$p]}; else scale[$p]=${full_scale[$p]}; fi
done

# --- packages: GNU time, the build tools, the peers, python3 ------------------
install_missing time g++ cmake ninja-build libbenchmark-dev python3 "${peer_package[@]}"
find_peer_libraries

# --- the programs and the module's library -------------------------------------
targets_wanted=()
for p in "${programs[@]}"; do targets_wanted+=("${binary[$p]}"); done
if ((do_build)); then
  configure_release "$root" "$build"
  targets=$(cmake --build "$build" --target help)
  if [ -z "$library" ]; then
    if grep -Eq '^qdmalloc(:|$)' <<<"$targets"; then
      targets_wanted+=(qdmalloc)
    else
      say "mt_programs.sh: this checkout has no qdmalloc target: running the peers only"
    fi
  fi
  taskset -c 0-6 cmake --build "$build" -j 6 --target "${targets_wanted[@]}" >/dev/null ||
    die "building failed (cmake --build $build --target ${targets_wanted[*]})"
  if [ -z "$library" ] && [[ " ${targets_wanted[*]} " == *" qdmalloc "* ]]; then
    library=$(built_library "$build")
    [ -n "$library" ] || die "the qdmalloc target built no libqdmalloc.so in $build"
  fi
elif [ -z "$library" ]; then
  library=$(built_library "$build")
  [ -n "$library" ] || say "mt_programs.sh: no libqdmalloc.so in $build: running the peers only"
fi
use_library mt_programs.sh
declare -A program_path
for p in "${programs[@]}"; do
  program_path[$p]=$build/bench/mt/${binary[$p]}
  [ -x "${program_path[$p]}" ] || die "no ${binary[$p]} in $build/bench/mt (build it, or drop --no-build)"
done

# --- pinning ------------------------------------------------------------------
pin_cores

# --- the runs -------------------------------------------------------------------
mkdir -p "$build"
scratch=$(mktemp -d "$build/mt-programs.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
raw=$build/mt_programs.tsv
printf 'rep\tprogram\tallocator\tfigure\tvalue\twall_s\tpeak_rss_kib\tstatus\tcheck\tnote\n' >"$raw"

# run_one REP PROGRAM ALLOCATOR: one run; appends its line to $raw. The
# check passes when the program exited 0 and printed its line with the figure.
run_one() {
  local rep=$1 p=$2 alloc=$3 out=$scratch/$2-$1-$3
  run_env "$alloc" "${preload[$alloc]}"
  local status=0 value=- wall=- rss=- check=ok note=""
  timeout -k 5 "$cap" "${pin[@]}" /usr/bin/time -f '%e %M' -o "$out.time" \
    env "${run_env[@]}" "${program_path[$p]}" "$threads" "${scale[$p]}" >"$out.out" 2>"$out.err" </dev/null ||
    status=$?
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    status=timeout check=fail note="killed at the time limit ($cap s)"
  else
    # GNU time writes "Command exited with non-zero status N" first when N != 0.
    [ ! -s "$out.time" ] || read -r wall rss < <(tail -n 1 "$out.time")
    local line
    line=$(tail -n 1 "$out.out")
    value=$(sed -n "s/.* ${figure[$p]}=\([0-9.]*\)\( .*\)\{0,1\}$/\1/p" <<<"$line")
    if [ "$status" != 0 ]; then
      check=fail note="exit $status: $(tail -n 1 "$out.err" | tr '\t' ' ')"
    elif [ "${line%% *}" != "$p" ] || [ -z "$value" ]; then
      check=fail note="no ${figure[$p]} in its output: $(tr '\t' ' ' <<<"$line")"
    else
      note=$line
    fi
    [ -n "$value" ] || value=-
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$rep" "$p" "$alloc" "${figure[$p]}" "$value" "$wall" "$rss" \
    "$status" "$check" "$note" >>"$raw"
}

start=$SECONDS
for ((rep = 1; rep <= reps; rep++)); do
  for p in "${programs[@]}"; do
    for alloc in "${allocators[@]}"; do
      printf '\r[%d/%d] %-13s %-13s' "$rep" "$reps" "$p" "$alloc" >&2
      run_one "$rep" "$p" "$alloc"
    done
  done
done
runs_done "$start"

# --- the table --------------------------------------------------------------------
export_run
QDMM_VERSIONS=$(peer_versions)
export QDMM_VERSIONS
export QDMM_LIBRARY="${library:-none}"
export QDMM_PEERS="${peer_names[*]}" QDMM_SAME_DESIGN="$same_design"
export QDMM_SAME_DESIGN_ENV="${allocator_env[$same_design]}"
inputs="$threads threads;"
for p in "${programs[@]}"; do inputs+=" $p ${scale[$p]}"; done
export QDMM_INPUTS="$inputs"

python3 - "$raw" "$build/mt_programs.md" "${programs[*]}" "${allocators[*]}" <<'PY'
import csv, os, statistics, sys

raw, table_out, programs, allocators = sys.argv[1], sys.argv[2], sys.argv[3].split(), sys.argv[4].split()
PEERS = os.environ["QDMM_PEERS"].split()
SAME_DESIGN = os.environ["QDMM_SAME_DESIGN"]
# How each figure reads: its unit, the divisor to it, and whether more is better.
FIGURES = {"ops_per_s": ("Mops/s", 1e6, True),
           "iterations_per_s_per_thread": ("M iter/s/thread", 1e6, True),
           "seconds": ("s", 1, False)}
with open(raw) as f:
    runs = list(csv.DictReader(f, delimiter="\t"))

def num(s):
    try:
        return float(s)
    except ValueError:
        return None

# Medians over the runs that passed their checks: a failed run's figure would
# compare a crash or a timeout with a finished program.
cells, figure_of = {}, {}
for p in programs:
    for a in allocators:
        mine = [r for r in runs if r["program"] == p and r["allocator"] == a]
        ok = [r for r in mine if r["check"] == "ok"]
        values = [num(r["value"]) for r in ok if num(r["value"]) is not None]
        rsss = [num(r["peak_rss_kib"]) / 1024 for r in ok if num(r["peak_rss_kib"]) is not None]
        failures = sorted({r["status"] if r["status"] != "0" else "no figure" for r in mine if r["check"] != "ok"})
        cells[p, a] = {"value": statistics.median(values) if values else None,
                       "rss": statistics.median(rsss) if rsss else None,
                       "ok": len(ok), "n": len(mine), "failures": failures}
        if mine:
            figure_of[p] = mine[0]["figure"]

def best(p, key, higher):
    peers = [cells[p, a][key] for a in PEERS if (p, a) in cells and cells[p, a][key] is not None]
    return (max(peers) if higher else min(peers)) if peers else None

def fmt(v, digits):
    return "-" if v is None else f"{v:.{digits}f}"

def ratio(v, b):
    return "-" if v is None or not b else f"{v / b:.2f}"

lines = ["| program | allocator | figure | median | / best peer | / same-design | peak RSS MiB | "
         "RSS / best peer | RSS / same-design | checks |",
         "|---|---|---|---:|---:|---:|---:|---:|---:|---|"]
for p in programs:
    unit, divisor, higher = FIGURES[figure_of[p]]
    bv, br = best(p, "value", higher), best(p, "rss", False)
    sv = cells[p, SAME_DESIGN]["value"] if (p, SAME_DESIGN) in cells else None
    sr = cells[p, SAME_DESIGN]["rss"] if (p, SAME_DESIGN) in cells else None
    label = f"{unit} ({'higher' if higher else 'lower'} is better)"
    for a in allocators:
        c = cells[p, a]
        checks = f"{c['ok']}/{c['n']} passed"
        if c["failures"]:
            checks += " (" + ", ".join(f if f in ("timeout", "no figure") else f"exit {f}" for f in c["failures"]) + ")"
        v = None if c["value"] is None else c["value"] / divisor
        lines.append(f"| {p} | {a} | {label} | {fmt(v, 3 if not higher else 1)} | {ratio(c['value'], bv)} | "
                     f"{ratio(c['value'], sv)} | {fmt(c['rss'], 1)} | {ratio(c['rss'], br)} | "
                     f"{ratio(c['rss'], sr)} | {checks} |")

env = os.environ
intro = [f"machine: {env['QDMM_CPU_MODEL']}, {env['QDMM_CPU_COUNT']} CPUs, Linux {env['QDMM_KERNEL']}; "
         f"pinned to cores {env['QDMM_PINNED']}",
         f"packages: {env['QDMM_VERSIONS']}",
         f"module library: {env['QDMM_LIBRARY']}",
         f"inputs (program scale): {env['QDMM_INPUTS']}",
         f"medians of {env['QDMM_REPS']} repetition(s) over the runs whose checks passed; "
         f"best peer: the best median of {', '.join(PEERS)}; same-design: {SAME_DESIGN}, "
         f"glibc's malloc under {env['QDMM_SAME_DESIGN_ENV']} (no tcache, no fastbins), not a peer; "
         "a ratio is the row's figure over the best peer's or the same-design's (above 1 is better for a rate, "
         "below 1 for a time)", ""]
text = "\n".join(intro + lines) + "\n"
sys.stdout.write(text)
with open(table_out, "w") as f:
    f.write(text)
for r in runs:
    if r["check"] != "ok":
        print(f"failed: {r['program']} under {r['allocator']}, repetition {r['rep']}: {r['note']}")
print(f"\nevery run: {raw}")
PY
