#!/usr/bin/env bash
# Measures the memory manager beside the allocators its users would otherwise
# use: glibc's malloc, mimalloc, jemalloc and tcmalloc (Debian's packages),
# and beside the same-design yardstick, glibc-nocache: glibc's malloc with
# GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0 (no
# tcache, no fastbins: a boundary-tagged best-fit heap that merges at once).
#
#   bench/compare.sh            the full run: 5 repetitions, a few minutes
#   bench/compare.sh --quick    one short repetition, well under a minute
#
# Every workload (P1-P9, see docs/performance.md) runs for the module
# (bench/module_bench, the module linked in and started by the host) and for
# each peer and the yardstick (bench/peer_bench, the same workloads on
# malloc/free/realloc, under LD_PRELOAD of the peer's library; glibc and
# glibc-nocache with no preload, glibc-nocache with the tunables in its
# environment), one process per workload and allocator, interleaved: module,
# glibc, mimalloc, jemalloc, tcmalloc, glibc-nocache, then the next workload,
# and the whole round again for every repetition. P5 runs bench/arrays_bench
# (ARGROW for the module, std::vector::push_back for the others). Every
# process is pinned to the same cores with taskset.
#
# Prints a table of the medians over the repetitions and of the ratios module
# / best peer (the best of the four peers; the yardstick is not one) and
# module / same-design, and writes every repetition to <build>/compare.json
# and the table to <build>/compare.txt.
#
# Options:
#   --quick          1 repetition, shorter minimum time per benchmark
#   --reps N         repetitions (default 5; 1 with --quick)
#   --cpus LIST      taskset core list (default 8-14)
#   --build DIR      build directory (default <repo>/build-bench)
#   --traces DIR     allocation traces (default $QDMM_TRACES, else ../shared/traces
#                    beside the checkout), replayed with those of bench/traces/
#   --only LIST      workloads to run, of P1 to P9, e.g. P4,P8,P9 (default all)
#   --no-build       use the programs already built
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
traces=${QDMM_TRACES:-$root/../shared/traces}
reps=""
quick=0
cpus=8-14
only=P1,P2,P3,P4,P5,P6,P7,P8,P9
do_build=1

. "$root/bench/peers.sh"

declare -A valued_options=([--traces]=traces)
parse_options 5 "$@"
# The shortest time per benchmark, in seconds.
if ((quick)); then min_time=0.05; else min_time=0.25; fi

# --- packages: the build's own (scripts/setup.sh), the peers, python3 -----
"$root/scripts/setup.sh"
install_missing "${peer_package[@]}" python3
find_peer_libraries

# --- build --------------------------------------------------------------
if ((do_build)); then
  configure_release "$root" "$build" -DQDMM_BUILD_BENCH=ON
  cmake --build "$build" -j "$(nproc)" --target module_bench peer_bench arrays_bench >/dev/null
fi
for program in module_bench peer_bench arrays_bench; do
  [ -x "$build/bench/$program" ] || { echo "compare.sh: $build/bench/$program is not built" >&2; exit 1; }
done

# --- traces: decompressed once, beside the build ---------------------------
# The shared ones (--traces) and the repository's own (bench/traces/, see its
# README), into one directory: a P7 row per trace name, so a name in both
# places is refused.
trace_dir=$build/traces
mkdir -p "$trace_dir"
shopt -s nullglob
packed=("$traces"/*.bin.zst "$root"/bench/traces/*.bin.zst)
shopt -u nullglob
declare -A trace_from=()
for zst in "${packed[@]}"; do
  name=$(basename "$zst" .bin.zst)
  if [ -n "${trace_from[$name]:-}" ]; then
    echo "compare.sh: trace $name is in both ${trace_from[$name]} and $(dirname "$zst")" >&2
    exit 2
  fi
  trace_from[$name]=$(dirname "$zst")
done
for zst in "${packed[@]}"; do
  raw=$trace_dir/$(basename "$zst" .zst)
  if [ ! -f "$raw" ] || [ "$zst" -nt "$raw" ]; then
    zstd -dcq -- "$zst" >"$raw.part" && mv "$raw.part" "$raw"
  fi
done

# --- pinning --------------------------------------------------------------
pin_cores

# --- the runs ---------------------------------------------------------------
runs=$build/compare-runs
rm -rf "$runs"
mkdir -p "$runs"
IFS=, read -r -a requested <<<"$only"
groups=()
for group in "${requested[@]}"; do
  case $group in
    P[1-689]) groups+=("$group") ;;
    P7) if ((${#packed[@]})); then groups+=(P7); else say "compare.sh: no traces in $traces or bench/traces: P7 is left out"; fi ;;
    *) echo "compare.sh: unknown workload $group (P1 to P9)" >&2; exit 2 ;;
  esac
done

run_one() {  # rep group allocator
  local rep=$1 group=$2 alloc=$3 program filter
  if [ "$group" = P5 ]; then
    program=$build/bench/arrays_bench
    if [ "$alloc" = module ]; then filter='^BM_ArGrowAppend/'; else filter='^BM_VectorPushBack/'; fi
  else
    if [ "$alloc" = module ]; then program=$build/bench/module_bench; else program=$build/bench/peer_bench; fi
    filter="^$group/"
  fi
  local out=$runs/$rep-$group-$alloc
  local args=("--benchmark_filter=$filter" "--benchmark_min_time=$min_time"
              "--benchmark_out=$out.json" "--benchmark_out_format=json")
  [ "$group" = P5 ] || args+=("--traces=$trace_dir")
  run_env "$alloc" "${preload[$alloc]:-}"
  if ! env "${run_env[@]}" "${pin[@]}" "$program" "${args[@]}" >"$out.log" 2>&1 </dev/null ||
     ! [ -s "$out.json" ]; then
    say "compare.sh: $group for $alloc failed (repetition $rep); see $out.log"
    tail -n 5 "$out.log" >&2
    exit 1
  fi
}

start=$SECONDS
for ((rep = 1; rep <= reps; rep++)); do
  for group in "${groups[@]}"; do
    for alloc in module "${peer_names[@]}" "$same_design"; do
      [ "$group" = P6 ] && [ "$alloc" != module ] && continue
      printf '\r[%d/%d] %s %-13s' "$rep" "$reps" "$group" "$alloc" >&2
      run_one "$rep" "$group" "$alloc"
    done
  done
done
runs_done "$start"

# --- the table ------------------------------------------------------------
export_run
export QDMM_GXX="$(g++ --version | head -n 1)"
export QDMM_VERSIONS="$(peer_versions) benchmark=$(version libbenchmark-dev)"
export QDMM_MIN_TIME="$min_time"
export QDMM_PEERS="${peer_names[*]}" QDMM_SAME_DESIGN="$same_design"
export QDMM_SAME_DESIGN_ENV="${allocator_env[$same_design]}"

python3 - "$runs" "$build/compare.json" "$build/compare.txt" <<'PY'
import json, os, re, statistics, sys

runs_dir, json_out, text_out = sys.argv[1:4]
# The peers, whose best is "best peer", and after them the same-design
# yardstick, which has a column and a ratio of its own but is never the best
# peer.
PEERS = os.environ["QDMM_PEERS"].split()
SAME_DESIGN = os.environ["QDMM_SAME_DESIGN"]
ALLOCS = ["module"] + PEERS + [SAME_DESIGN]

# Every benchmark entry of every run, with its time per item.
runs = []
for file in sorted(os.listdir(runs_dir)):
    m = re.fullmatch(r"(\d+)-(P\d)-([\w-]+)\.json", file)
    if not m:
        continue
    rep, group, alloc = int(m[1]), m[2], m[3]
    with open(os.path.join(runs_dir, file)) as f:
        data = json.load(f)
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name = b["run_name"]
        name = re.sub(r"/iterations:\d+", "", name).replace("/real_time", "")
        ips = b.get("items_per_second")
        counters = {k: v for k, v in b.items()
                    if k.endswith("_bytes") or k in ("records", "calls", "skipped", "implied_releases")}
        runs.append({"rep": rep, "group": group, "allocator": alloc, "name": name,
                     "iterations": b["iterations"], "real_time": b["real_time"],
                     "time_unit": b["time_unit"],
                     "ns_per_item": 1e9 / ips if ips else None, "counters": counters})

def per_rep(alloc, pick):
    """pick(run) -> value or None, for the runs of alloc: {repetition: value}."""
    out = {}
    for r in runs:
        if r["allocator"] == alloc:
            v = pick(r)
            if v is not None:
                out[r["rep"]] = v
    return out

def timing(name_of):
    """name_of(alloc) -> benchmark name; per repetition the ns per item."""
    def cell(alloc):
        name = name_of(alloc)
        return per_rep(alloc, lambda r: r["ns_per_item"] if r["name"] == name else None)
    return cell

def same(name):
    return timing(lambda alloc: name)

def ratio_counter(name, counter):
    def cell(alloc):
        def pick(r):
            c = r["counters"]
            if r["name"] != name or counter not in c or not c.get("peak_live_bytes"):
                return None
            return c[counter] / c["peak_live_bytes"]
        return per_rep(alloc, pick)
    return cell

def scaling(few, many, pattern="threads"):
    """P4's throughput with many threads over that with few, per repetition."""
    def cell(alloc):
        t_few = same(f"P4/{pattern}/threads:{few}")(alloc)
        t_many = same(f"P4/{pattern}/threads:{many}")(alloc)
        return {rep: t_few[rep] / t_many[rep] for rep in t_few if rep in t_many and t_many[rep]}
    return cell

def counter(name, key):
    """The counter key of benchmark name, per repetition."""
    def cell(alloc):
        return per_rep(alloc, lambda r: r["counters"].get(key) if r["name"] == name else None)
    return cell

# rows: label, unit, median per allocator, module spread, better, goal text, goal test
rows = []
def row(label, unit, cell, goal="", test=None, better="low", scale=1.0, module_only=False):
    reps = {a: ({} if module_only and a != "module" else cell(a)) for a in ALLOCS}
    cells = {a: (statistics.median(v.values()) * scale if v else None) for a, v in reps.items()}
    if all(v is None for v in cells.values()):
        return
    m = list(reps["module"].values())
    spread = (max(m) - min(m)) / statistics.median(m) if len(m) > 1 and statistics.median(m) else None
    rows.append((label, unit, cells, spread, better, goal, test))

vs_mimalloc = lambda k: (lambda c: c["module"] is not None and c["mimalloc"] is not None
                         and c["module"] <= k * c["mimalloc"])
def vs_best(k):
    def test(c):
        peers = [c[p] for p in PEERS if c[p] is not None]
        return c["module"] is not None and bool(peers) and c["module"] <= k * min(peers)
    return test
def vs_same_design(k):
    return lambda c: c["module"] is not None and c[SAME_DESIGN] is not None and c["module"] <= k * c[SAME_DESIGN]
at_most = lambda k: (lambda c: c["module"] is not None and c["module"] <= k)
at_least = lambda k: (lambda c: c["module"] is not None and c["module"] >= k)

for n in (1, 25, 100, 400, 1600):
    row(f"P1 LIFO batch of {n}", "ns/call", same(f"P1/lifo/{n}"), "<= 0.8 x mimalloc", vs_mimalloc(0.8))
row("P2 churn, time", "ns/call", same("P2/churn"), "<= mimalloc", vs_mimalloc(1.0))
for n in (1000, 10000, 100000, 400000):
    row(f"P2 churn, {n:,} live blocks", "ns/call", same(f"P2/churn/live:{n}"),
        *(("<= 1.5 x same-design", vs_same_design(1.5)) if n <= 100000 else ()))
row("P2 churn, RSS growth / peak live", "x", ratio_counter("P2/churn", "rss_growth_bytes"),
    "<= 1.15", at_most(1.15))
row("P2 churn, chunk bytes / peak live", "x", ratio_counter("P2/churn", "chunk_growth_bytes"),
    "<= 1.15", at_most(1.15), module_only=True)
for n in (10, 100, 1000, 10000, 100000):
    row(f"P3 search, {n} free blocks", "ns/probe", same(f"P3/search/{n}"))
for t in (1, 2, 4, 8, 16):
    row(f"P4 global pool, {t} thread{'s' if t > 1 else ''}", "ns/call", same(f"P4/threads/threads:{t}"))
row("P4 throughput 8 threads / 1", "x", scaling(1, 8), ">= 4", at_least(4.0), better="high")
row("P4 throughput 16 threads / 8", "x", scaling(8, 16), ">= 1", at_least(1.0), better="high")
row("P4 8 threads chunk bytes", "KiB", counter("P4/threads/threads:8", "held_chunk_bytes"),
    scale=1 / 1024, module_only=True)
for t in (1, 2, 4, 8, 16):
    row(f"P4 one block at a time, {t} thread{'s' if t > 1 else ''}", "ns/call", same(f"P4/oneblock/threads:{t}"))
row("P4 one block, throughput 8 threads / 1", "x", scaling(1, 8, "oneblock"), ">= 4", at_least(4.0),
    better="high")
row("P5 append 10M int32", "ns/elem",
    timing(lambda a: "BM_ArGrowAppend" if a == "module" else "BM_VectorPushBack"),
    "<= 1.2 x best vector", vs_best(1.2))
row("P6 workspace cycle", "us/cycle", same("P6/workspace_cycle"), "< 5 us",
    lambda c: c["module"] is not None and c["module"] < 5.0, scale=1e-3, module_only=True)
trace_names = sorted({r["name"].split("/")[1] for r in runs if r["name"].startswith("P7/")})
for t in trace_names:
    for where in ("workspace", "global"):
        row(f"P7 {t}, {where}", "ns/call",
            timing(lambda a, t=t, where=where: f"P7/{t}/{where}" if a == "module" else f"P7/{t}"),
            "<= best peer", vs_best(1.0))

# P8 and P9 are held to the best peer at 8 threads; their other rows show the trend.
for t in (2, 4, 8):
    goal = ("<= 2x best peer", vs_best(2.0)) if t == 8 else ("", None)
    row(f"P8 hand-off, {t} threads ({t // 2} pair{'s' if t > 2 else ''})", "ns/block",
        same(f"P8/handoff/threads:{t}"), *goal)
for t in (1, 2, 4, 8, 16):
    goal = ("<= 2x best peer", vs_best(2.0)) if t == 8 else ("", None)
    row(f"P9 server mix, {t} thread{'s' if t > 1 else ''}", "ns/call",
        same(f"P9/server_mix/threads:{t}"), *goal)
row("P9 8 threads chunk bytes", "KiB", counter("P9/server_mix/threads:8", "held_chunk_bytes"),
    scale=1 / 1024, module_only=True)

def fmt(v):
    if v is None:
        return "-"
    if v >= 1e5:
        return f"{v:,.0f}"
    return f"{v:.3g}" if v < 10 else f"{v:.1f}" if v < 1000 else f"{v:,.0f}"

def fmt_ratio(r):
    if r is None:
        return "-"
    return f"{r:,.0f}" if r >= 100 else f"{r:.2f}" if r >= 0.1 else f"{r:.2g}"

def over(a, b):
    return a / b if a is not None and b else None

def best_peer(cells, better):
    """(median, name) of the best of the peers, or None."""
    peers = [(cells[p], p) for p in PEERS if cells[p] is not None]
    return (min(peers) if better == "low" else max(peers)) if peers else None

header = (["workload", "unit"] + ALLOCS +
          ["spread", "best peer", "module/best", "module/same-design", "goal", "met"])
left = {"workload", "unit", "best peer", "goal", "met"}
table = [header]
for label, unit, cells, spread, better, goal, test in rows:
    best = best_peer(cells, better)
    met = "" if test is None else ("yes" if test(cells) else "no")
    table.append([label, unit] + [fmt(cells[a]) for a in ALLOCS] +
                 [f"{spread:.0%}" if spread is not None else "-", best[1] if best else "-",
                  fmt_ratio(over(cells["module"], best[0] if best else None)),
                  fmt_ratio(over(cells["module"], cells[SAME_DESIGN])), goal or "-", met])
widths = [max(len(r[i]) for r in table) for i in range(len(header))]
lines = []
for i, r in enumerate(table):
    lines.append("  ".join(c.ljust(w) if header[j] in left else c.rjust(w)
                           for j, (c, w) in enumerate(zip(r, widths))).rstrip())
    if i == 0:
        lines.append("  ".join("-" * w for w in widths))

env = os.environ
intro = [f"machine: {env['QDMM_CPU_MODEL']}, {env['QDMM_CPU_COUNT']} CPUs, Linux {env['QDMM_KERNEL']}; "
         f"pinned to cores {env['QDMM_PINNED']}",
         f"compiler: {env['QDMM_GXX']}",
         f"packages: {env['QDMM_VERSIONS']}",
         f"medians of {env['QDMM_REPS']} repetition(s), minimum time {env['QDMM_MIN_TIME']} s per benchmark; "
         "lower is better except the throughput ratio;",
         "spread: (largest - smallest) / median of the module's repetitions",
         f"best peer: the best of {', '.join(PEERS)}; {SAME_DESIGN}: the same-design yardstick, "
         f"glibc's malloc under {env['QDMM_SAME_DESIGN_ENV']}",
         "(no tcache, no fastbins: a boundary-tagged best-fit heap that merges at once), not a peer", ""]
text = "\n".join(intro + lines) + "\n"
sys.stdout.write(text)
with open(text_out, "w") as f:
    f.write(text)
with open(json_out, "w") as f:
    json.dump({"machine": {"cpu": env["QDMM_CPU_MODEL"], "cpus": env["QDMM_CPU_COUNT"],
                           "kernel": env["QDMM_KERNEL"], "pinned": env["QDMM_PINNED"]},
               "compiler": env["QDMM_GXX"], "packages": env["QDMM_VERSIONS"],
               "repetitions": int(env["QDMM_REPS"]), "min_time": float(env["QDMM_MIN_TIME"]),
               "same_design": {"allocator": SAME_DESIGN, "environment": env["QDMM_SAME_DESIGN_ENV"]},
               "runs": runs,
               "medians": [{"workload": label, "unit": unit, **cells, "module_spread": spread,
                            "goal": goal,
                            "module_same_design": over(cells["module"], cells[SAME_DESIGN])}
                           for label, unit, cells, spread, _b, goal, _t in rows]},
              f, indent=1)
print(f"\nall repetitions: {json_out}")
PY
