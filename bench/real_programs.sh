#!/usr/bin/env bash
# Runs real programs from Debian's packages under the module's malloc library
# (libqdmalloc.so, through LD_PRELOAD), under glibc's malloc, mimalloc,
# jemalloc and tcmalloc, and under the same-design yardstick glibc-nocache
# (glibc's malloc with GLIBC_TUNABLES=glibc.malloc.tcache_count=0:
# glibc.malloc.mxfast=0 in the program's environment: no tcache, no
# fastbins), and compares their wall time and peak resident set.
#
#   bench/real_programs.sh --cpus 8-14           3 repetitions, 5 to 8 minutes
#   bench/real_programs.sh --quick --cpus 8-14   1 repetition, smaller inputs
#
# The programs, each with a check of its own:
#   sqlite  sqlite3 on a fresh database file in a temporary directory:
#           bench/real_programs/sqlite.sql builds 300,000 items (30,000 with
#           --quick), indexes them, runs joins, GROUP BY and ORDER BY queries,
#           updates and deletes; its answers must equal
#           bench/real_programs/sqlite-<rows>.expected.
#   redis   redis-server on 127.0.0.1 (a free port, no persistence, protected
#           mode), the allocator preloaded (and the yardstick's tunables
#           set) in the server only; redis-benchmark sends SET, GET, INCR,
#           LPUSH and LPOP with values of 16, 256 and 2,048 bytes (200,000
#           requests each, 20,000 with --quick); then `shutdown nosave`.
#           The check: every request completed and the server exited with
#           status 0. Wall time is the benchmark's, peak
#           RSS the server's (VmHWM, read just before the shutdown).
#   g++     g++ -O2 -c of tests/config/settings_test.cpp (GoogleTest and
#           the module's headers; with --quick a smaller test); the object
#           file must be byte for byte that of a reference compile.
#
# Every program runs once under glibc first, untimed: the reference compile
# and the warm file cache, and the measure of each run's time limit (20 x
# that run, at least 30 s, at most --timeout). Then the measured runs,
# interleaved: module, glibc, mimalloc, jemalloc, tcmalloc, glibc-nocache,
# then the next program, and the whole round again for every repetition,
# every process pinned with taskset. Wall time and peak RSS of sqlite and g++
# are GNU time's %e and %M (for g++ the largest of the driver, cc1plus and as).
#
# Prints a markdown table of the medians with their ratios to the best peer
# (of the four; the yardstick is not one) and to the yardstick, and writes
# every run (with its CPU time too: the server's for redis) to
# <build>/real_programs.tsv and the table to <build>/real_programs.md.
#
# Options:
#   --quick          1 repetition and smaller inputs
#   --reps N         repetitions (default 3; 1 with --quick)
#   --cpus LIST      taskset core list (default 8-14)
#   --build DIR      build directory (default <repo>/build-realprog)
#   --library PATH   the module's malloc library (default: build target
#                    qdmalloc in the build directory; without that target
#                    only the peers run)
#   --only LIST      programs to run, of sqlite,redis,g++ (default all)
#   --timeout S      the longest any one run may take (default 600)
#   --no-build       do not build; use --library or what the build dir holds
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-realprog
library=""
reps=""
quick=0
cpus=8-14
only=sqlite,redis,g++
cap=600
do_build=1

. "$root/bench/peers.sh"

declare -A valued_options=([--library]=library [--timeout]=cap)
parse_options 3 "$@"
if ((quick)); then
  sqlite_rows=30000
  redis_requests=20000
  gxx_source=tests/fs/alloc/chunk_retry_test.cpp
else
  sqlite_rows=300000
  redis_requests=200000
  gxx_source=tests/config/settings_test.cpp
fi
[[ $cap =~ ^[1-9][0-9]*$ ]] || { echo "real_programs.sh: --timeout needs a positive number of seconds" >&2; exit 2; }
redis_sizes=(16 256 2048)
redis_tests=set,get,incr,lpush,lpop
redis_keys=100000   # -r: the random key space of SET, GET and INCR

die() { say "real_programs.sh: $*"; exit 1; }

IFS=, read -r -a programs <<<"$only"
for p in "${programs[@]}"; do
  case $p in sqlite|redis|g++) ;; *) echo "real_programs.sh: unknown program $p (sqlite, redis, g++)" >&2; exit 2 ;; esac
done

# --- packages: the programs, GNU time, the peers, python3 ---------------------
install_missing sqlite3 redis-server redis-tools time g++ cmake ninja-build libgtest-dev libgmock-dev python3 \
  "${peer_package[@]}"
find_peer_libraries
# Debian's redis-server is linked with jemalloc: with no preload its malloc
# is jemalloc's. glibc's malloc is reached through libc_malloc_debug, whose
# malloc family forwards to glibc's (a hook test per call; no debugging is
# enabled unless asked for through the environment).
glibc_for_redis=$(ls /lib/*-linux-gnu/libc_malloc_debug.so.0 /usr/lib/*-linux-gnu/libc_malloc_debug.so.0 2>/dev/null | head -n 1 || true)
[ -n "$glibc_for_redis" ] || die "no libc_malloc_debug.so.0: cannot run redis-server on glibc's malloc"

# --- the module's library ---------------------------------------------------
if [ -z "$library" ] && ((do_build)); then
  configure_release "$root" "$build"
  targets=$(cmake --build "$build" --target help)
  if grep -Eq '^qdmalloc(:|$)' <<<"$targets"; then
    taskset -c 0-6 cmake --build "$build" -j 7 --target qdmalloc >/dev/null ||
      die "building the qdmalloc target failed (cmake --build $build --target qdmalloc)"
    library=$(built_library "$build")
    [ -n "$library" ] || die "the qdmalloc target built no libqdmalloc.so in $build"
  else
    say "real_programs.sh: this checkout has no qdmalloc target: running the peers only"
  fi
elif [ -z "$library" ]; then
  library=$(built_library "$build")
  [ -n "$library" ] || say "real_programs.sh: no libqdmalloc.so in $build: running the peers only"
fi
use_library real_programs.sh

# --- pinning --------------------------------------------------------------
pin_cores

# --- scratch and clean-up ---------------------------------------------------------
mkdir -p "$build"
scratch=$(mktemp -d "$build/real-programs.XXXXXX")
raw=$build/real_programs.tsv
server_pid=""
ended_within() {  # PID TENTHS: waits up to TENTHS tenths of a second for PID to end; false if it still runs
  for _ in $(seq "$2"); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  ! kill -0 "$1" 2>/dev/null
}
stop_server() {  # ends the redis-server this script started, if it still runs
  [ -n "$server_pid" ] || return 0
  if kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    ended_within "$server_pid" 50 || kill -KILL "$server_pid" 2>/dev/null || true
  fi
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
cleanup() { stop_server; rm -rf "$scratch"; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

sql=$scratch/sqlite.sql
sed "s/__ROWS__/$sqlite_rows/g" "$root/bench/real_programs/sqlite.sql" >"$sql"
sqlite_expected=$root/bench/real_programs/sqlite-$sqlite_rows.expected
[ -f "$sqlite_expected" ] || die "no expected answers $sqlite_expected"
# The include paths and definitions of the tests' own build, at -O2.
gxx_flags=(-std=c++20 -O2 -fPIE -DNDEBUG -DQDMM_CHECKING=0 -DGTEST_HAS_PTHREAD=1
           -I"$root/tests" -I"$root/src" -I"$root/include" -I"$root/platform" -I"$root/host")
gxx_reference=""

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }

# run_one REP PROGRAM ALLOCATOR LIMIT: one run; appends its line to $raw:
# rep, program, allocator, wall s, CPU s (user + system), peak RSS KiB,
# exit status, check, note.
# A run killed at its limit has status "timeout".
record() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$raw"; }

timed() {  # OUT LIMIT ALLOC PRELOAD COMMAND...: runs COMMAND under GNU time; sets wall, cpu, rss, status
  local out=$1 limit=$2
  run_env "$3" "$4"
  shift 4
  status=0
  timeout -k 5 "$limit" "${pin[@]}" /usr/bin/time -f '%e %U %S %M' -o "$out.time" \
    env "${run_env[@]}" "$@" >"$out.out" 2>"$out.err" </dev/null || status=$?
  wall=- cpu=- rss=-
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    status=timeout
  elif [ -s "$out.time" ]; then
    # GNU time writes "Command exited with non-zero status N" first when N != 0.
    local user sys
    read -r wall user sys rss < <(tail -n 1 "$out.time")
    cpu=$(python3 -c "import sys; print(f'{float(sys.argv[1]) + float(sys.argv[2]):.2f}')" "$user" "$sys")
  fi
}

failed_run() {  # OUT LIMIT: sets check and note when the run timed out or failed; false when it did neither
  if [ "$status" = timeout ]; then
    check=fail note="killed at the time limit ($2 s)"
  elif [ "$status" != 0 ]; then
    check=fail note="exit $status: $(tail -n 1 "$1.err" | tr '\t' ' ')"
  else
    return 1
  fi
}

run_sqlite() {  # REP ALLOC LIMIT PRELOAD
  local out=$scratch/sqlite-$1-$2 db=$scratch/db-$1-$2
  mkdir -p "$db"
  timed "$out" "$3" "$2" "$4" sqlite3 -batch "$db/bench.db" -init /dev/null -cmd ".read $sql"
  rm -rf "$db"
  local check=ok note=""
  if failed_run "$out" "$3"; then
    :
  elif ! cmp -s "$out.out" "$sqlite_expected"; then
    check=fail note="answers differ from $(basename "$sqlite_expected") (kept in $build/$(basename "$out").out)"
    cp "$out.out" "$build/"
  fi
  record "$1" sqlite "$2" "$wall" "$cpu" "$rss" "$status" "$check" "$note"
}

run_gxx() {  # REP ALLOC LIMIT PRELOAD
  local out=$scratch/gxx-$1-$2
  timed "$out" "$3" "$2" "$4" g++ "${gxx_flags[@]}" -c "$root/$gxx_source" -o "$out.o"
  local check=ok note="" sum=""
  [ ! -f "$out.o" ] || sum=$(sha256sum "$out.o" | cut -d' ' -f1)
  rm -f "$out.o"
  if failed_run "$out" "$3"; then
    :
  elif [ -z "$gxx_reference" ]; then
    gxx_reference=$sum note="reference object $sum"
  elif [ "$sum" != "$gxx_reference" ]; then
    check=fail note="object differs from the reference ($sum)"
  fi
  record "$1" g++ "$2" "$wall" "$cpu" "$rss" "$status" "$check" "$note"
}

free_port() {  # a port on 127.0.0.1 that nothing listens on now
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

run_redis() {  # REP ALLOC LIMIT PRELOAD
  local rep=$1 alloc=$2 limit=$3 lib=$4 out=$scratch/redis-$1-$2
  local dir=$scratch/redis-dir-$rep-$alloc port
  mkdir -p "$dir"
  run_env "$alloc" "$lib"
  port=$(free_port)
  # env and taskset exec the server, so $! is redis-server itself.
  "${pin[@]}" env "${run_env[@]}" redis-server --port "$port" --bind 127.0.0.1 --protected-mode yes \
    --save '' --appendonly no --daemonize no --dir "$dir" --logfile "$dir/server.log" \
    </dev/null >/dev/null 2>&1 &
  server_pid=$!
  # The server has the run's time limit to start answering.
  local up=0 ready_by=$((SECONDS + limit))
  while ((SECONDS < ready_by)); do
    kill -0 "$server_pid" 2>/dev/null || break
    if [ "$(timeout 2 redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null)" = PONG ]; then up=1; break; fi
    sleep 0.1
  done
  local status=0 check=ok note="" wall=- cpu=- rss=- completed=0 expected=0
  if ((up)); then
    local start end deadline size
    start=$(now)
    deadline=$((SECONDS + limit))
    : >"$out.out"
    for size in "${redis_sizes[@]}"; do
      local left=$((deadline - SECONDS))
      ((left > 0)) || { status=timeout; break; }
      local bstatus=0
      timeout -k 5 "$left" "${pin[@]}" redis-benchmark -h 127.0.0.1 -p "$port" -n "$redis_requests" \
        -P 8 -r "$redis_keys" -d "$size" -t "$redis_tests" </dev/null >>"$out.out" 2>&1 || bstatus=$?
      if [ "$bstatus" -eq 124 ] || [ "$bstatus" -eq 137 ]; then status=timeout; break; fi
      [ "$bstatus" -eq 0 ] || note="redis-benchmark exit $bstatus (-d $size); "
    done
    end=$(now)
    wall=$(elapsed "$start" "$end")
    rss=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$server_pid/status" 2>/dev/null || true)
    [ -n "$rss" ] || rss=-
    # The server's own CPU time: utime and stime, fields 14 and 15, in clock ticks.
    cpu=$(python3 -c "import os, sys; f = open(sys.argv[1]).read().rsplit(')', 1)[1].split(); print(f'{(int(f[11]) + int(f[12])) / os.sysconf(\"SC_CLK_TCK\"):.2f}')" "/proc/$server_pid/stat" 2>/dev/null || echo -)
    # Every test of every size must say "<n> requests completed".
    expected=$(( ${#redis_sizes[@]} * $(tr ',' '\n' <<<"$redis_tests" | wc -l) ))
    completed=$(tr '\r' '\n' <"$out.out" | grep -Ec "^ *$redis_requests requests completed in" || true)
    timeout 10 redis-cli -h 127.0.0.1 -p "$port" shutdown nosave >/dev/null 2>&1 || true
  else
    note="the server did not answer within $limit s; "
  fi
  # The server ends on its own after the shutdown; one that does not within
  # 10 s is killed and its run fails.
  local server_status=0
  if ! ended_within "$server_pid" 100; then
    kill -KILL "$server_pid" 2>/dev/null || true
    note+="the server did not end after shutdown; "
  fi
  wait "$server_pid" 2>/dev/null || server_status=$?
  server_pid=""
  cp "$dir/server.log" "$out.server.log" 2>/dev/null || true
  rm -rf "$dir"
  if [ "$status" = timeout ]; then
    check=fail note+="killed at the time limit"
  else
    status=$server_status
    if [ "$server_status" -ne 0 ] || ((completed != expected)) || ((!up)); then
      check=fail note+="server exit $server_status, $completed of $expected tests completed"
    fi
  fi
  record "$rep" redis "$alloc" "$wall" "$cpu" "$rss" "$status" "$check" "${note%; }"
}

run_one() {  # REP PROGRAM ALLOCATOR LIMIT
  local lib=${preload[$3]}
  if [ "$2" = redis ] && { [ "$3" = glibc ] || [ "$3" = "$same_design" ]; }; then lib=$glibc_for_redis; fi
  case $2 in
    sqlite) run_sqlite "$1" "$3" "$4" "$lib" ;;
    redis) run_redis "$1" "$3" "$4" "$lib" ;;
    g++) run_gxx "$1" "$3" "$4" "$lib" ;;
  esac
}

printf 'rep\tprogram\tallocator\twall_s\tcpu_s\tpeak_rss_kib\tstatus\tcheck\tnote\n' >"$raw"

# --- the reference runs: glibc, untimed, each run's time limit -------------------
declare -A limit
for p in "${programs[@]}"; do
  printf '\r[reference] %-7s glibc    ' "$p" >&2
  run_one 0 "$p" glibc "$cap"
  IFS=$'\t' read -r _ _ _ ref_wall _ _ _ ref_check ref_note < <(tail -n 1 "$raw")
  [ "$ref_check" = ok ] || { printf '\n' >&2; die "$p fails under glibc: $ref_note"; }
  limit[$p]=$(python3 -c "import sys; print(min(int(sys.argv[2]), max(30, round(20 * float(sys.argv[1])))))" \
    "$ref_wall" "$cap")
done

# --- the measured runs ------------------------------------------------------------
start=$SECONDS
for ((rep = 1; rep <= reps; rep++)); do
  for p in "${programs[@]}"; do
    for alloc in "${allocators[@]}"; do
      printf '\r[%d/%d] %-7s %-13s' "$rep" "$reps" "$p" "$alloc" >&2
      run_one "$rep" "$p" "$alloc" "${limit[$p]}"
    done
  done
done
runs_done "$start"

# --- the table ------------------------------------------------------------
export_run
export QDMM_VERSIONS="sqlite3=$(version sqlite3) redis-server=$(version redis-server) g++=$(g++ -dumpfullversion) $(peer_versions)"
export QDMM_LIBRARY="${library:-none}"
export QDMM_PEERS="${peer_names[*]}" QDMM_SAME_DESIGN="$same_design"
export QDMM_SAME_DESIGN_ENV="${allocator_env[$same_design]}"
export QDMM_INPUTS="sqlite $sqlite_rows items; redis $redis_requests requests per test and size (-d ${redis_sizes[*]}); g++ $gxx_source"

python3 - "$raw" "$build/real_programs.md" "${programs[*]}" "${allocators[*]}" <<'PY'
import csv, os, statistics, sys

raw, table_out, programs, allocators = sys.argv[1], sys.argv[2], sys.argv[3].split(), sys.argv[4].split()
PEERS = os.environ["QDMM_PEERS"].split()
SAME_DESIGN = os.environ["QDMM_SAME_DESIGN"]
with open(raw) as f:
    runs = [r for r in csv.DictReader(f, delimiter="\t") if r["rep"] != "0"]

def num(s):
    try:
        return float(s)
    except ValueError:
        return None

# Medians over the runs that passed their checks; a failed run's figures
# would compare a crash or a timeout with a finished program.
cells = {}
for p in programs:
    for a in allocators:
        mine = [r for r in runs if r["program"] == p and r["allocator"] == a]
        ok = [r for r in mine if r["check"] == "ok"]
        walls = [num(r["wall_s"]) for r in ok if num(r["wall_s"]) is not None]
        rsss = [num(r["peak_rss_kib"]) / 1024 for r in ok if num(r["peak_rss_kib"]) is not None]
        failures = sorted({r["status"] if r["status"] != "0" else "wrong answer" for r in mine if r["check"] != "ok"})
        cells[p, a] = {"wall": statistics.median(walls) if walls else None,
                       "rss": statistics.median(rsss) if rsss else None,
                       "ok": len(ok), "n": len(mine), "failures": failures}

def best(p, key):
    peers = [cells[p, a][key] for a in PEERS if (p, a) in cells and cells[p, a][key] is not None]
    return min(peers) if peers else None

def same_design(p, key):
    return cells[p, SAME_DESIGN][key] if (p, SAME_DESIGN) in cells else None

def fmt(v, digits):
    return "-" if v is None else f"{v:.{digits}f}"

def ratio(v, b):
    return "-" if v is None or not b else f"{v / b:.2f}"

lines = ["| program | allocator | wall s | wall / best peer | wall / same-design | peak RSS MiB | "
         "RSS / best peer | RSS / same-design | checks |",
         "|---|---|---:|---:|---:|---:|---:|---:|---|"]
for p in programs:
    bw, br = best(p, "wall"), best(p, "rss")
    sw, sr = same_design(p, "wall"), same_design(p, "rss")
    for a in allocators:
        c = cells[p, a]
        checks = f"{c['ok']}/{c['n']} passed"
        if c["failures"]:
            checks += " (" + ", ".join("timeout" if f == "timeout" else f if f == "wrong answer" else f"exit {f}"
                                       for f in c["failures"]) + ")"
        lines.append(f"| {p} | {a} | {fmt(c['wall'], 2)} | {ratio(c['wall'], bw)} | {ratio(c['wall'], sw)} | "
                     f"{fmt(c['rss'], 1)} | {ratio(c['rss'], br)} | {ratio(c['rss'], sr)} | {checks} |")

env = os.environ
intro = [f"machine: {env['QDMM_CPU_MODEL']}, {env['QDMM_CPU_COUNT']} CPUs, Linux {env['QDMM_KERNEL']}; "
         f"pinned to cores {env['QDMM_PINNED']}",
         f"packages: {env['QDMM_VERSIONS']}",
         f"module library: {env['QDMM_LIBRARY']}",
         f"inputs: {env['QDMM_INPUTS']}",
         f"medians of {env['QDMM_REPS']} repetition(s) over the runs whose checks passed; "
         f"best peer: the lowest median of {', '.join(PEERS)}; same-design: {SAME_DESIGN}, "
         f"the same-design yardstick, glibc's malloc under {env['QDMM_SAME_DESIGN_ENV']} "
         "(no tcache, no fastbins: a boundary-tagged best-fit heap that merges at once), not a peer", ""]
text = "\n".join(intro + lines) + "\n"
sys.stdout.write(text)
with open(table_out, "w") as f:
    f.write(text)
failed = [r for r in runs if r["check"] != "ok"]
for r in failed:
    print(f"failed: {r['program']} under {r['allocator']}, repetition {r['rep']}: {r['note']}")
print(f"\nevery run: {raw}")
PY
