# shellcheck shell=bash
# Sourced by bench/compare.sh and bench/real_programs.sh: the peer allocators
# the module is measured beside (Debian's packages, run through LD_PRELOAD;
# glibc's malloc with no preload), the same-design yardstick, and the steps
# both scripts take the same way. Messages name the sourcing script.

peer_names=(glibc mimalloc jemalloc tcmalloc)
# The same-design yardstick: glibc's malloc with its tcache off and no
# fastbins, so that every free merges the block with its free neighbours at
# once through its boundary tags and every request is served best-fit from
# the size bins: a heap of the module's design with no cache in front of it.
# It runs beside the peers but is not one: "best peer" never counts it.
same_design=glibc-nocache
declare -A allocator_env=([$same_design]=GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0)
declare -A peer_package=([mimalloc]=libmimalloc2.0 [jemalloc]=libjemalloc2 [tcmalloc]=libtcmalloc-minimal4)
declare -A peer_library=([mimalloc]='/libmimalloc\.so\.[0-9]+$' [jemalloc]='/libjemalloc\.so\.[0-9]+$'
                         [tcmalloc]='/libtcmalloc_minimal\.so\.[0-9]+$')
# The library each allocator runs under: "" for glibc and the yardstick,
# filled in for the others by find_peer_libraries.
declare -A preload=([glibc]="" [$same_design]="")

say() { printf '%s\n' "$*" >&2; }

# configure_release SOURCE BUILD [CMAKE ARG...]: configures BUILD as a
# Release build of SOURCE without the tests (Ninja for a new directory).
configure_release() {
  local source=$1 build=$2
  shift 2
  local generator=()
  [ -f "$build/CMakeCache.txt" ] || generator=(-G Ninja)
  cmake -S "$source" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" >/dev/null
}

# The comment at the top of the sourcing script, up to its "set -euo".
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }

# parse_options FULL_REPS ARG...: the options both scripts take, into quick,
# reps, cpus, build, only and do_build; the script's own options, each
# followed by its value, are the keys of valued_options, whose values name
# the variable each one sets. An unknown option is exit status 2. Then reps:
# as given, else 1 with --quick and FULL_REPS without; a positive number.
parse_options() {
  local full_reps=$1
  shift
  while (($#)); do
    case $1 in
      --quick) quick=1 ;;
      --reps) reps=$2; shift ;;
      --cpus) cpus=$2; shift ;;
      --build) build=$2; shift ;;
      --only) only=$2; shift ;;
      --no-build) do_build=0 ;;
      -h|--help) usage; exit 0 ;;
      *)
        if [ -n "${valued_options[$1]+set}" ]; then
          printf -v "${valued_options[$1]}" '%s' "$2"
          shift
        else
          say "$(basename "$0"): unknown option $1"; usage >&2; exit 2
        fi ;;
    esac
    shift
  done
  if ((quick)); then reps=${reps:-1}; else reps=${reps:-$full_reps}; fi
  [[ $reps =~ ^[1-9][0-9]*$ ]] || { say "$(basename "$0"): --reps needs a positive number"; exit 2; }
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# install_missing PACKAGE...: installs with apt-get those of the packages
# that are not installed (through sudo when not root).
install_missing() {
  local missing=() p
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  ((${#missing[@]})) || return 0
  say "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# built_library BUILD: the libqdmalloc.so the build directory holds; nothing
# when it holds none.
built_library() { find "$1" -name 'libqdmalloc.so' \( -type f -o -type l \) 2>/dev/null | head -n 1; }

# use_library SCRIPT: the allocators a run goes through, into allocators:
# the module first when $library names its library (made absolute and
# preloaded for it; a name that is no file ends SCRIPT), then the peers and
# the same-design yardstick.
use_library() {
  allocators=()
  if [ -n "$library" ]; then
    [ -f "$library" ] || { say "$1: --library $library: no such file"; exit 1; }
    library=$(cd "$(dirname "$library")" && pwd)/$(basename "$library")
    allocators+=(module)
    preload[module]=$library
    say "module library: $library"
  fi
  allocators+=("${peer_names[@]}" "$same_design")
}

# find_peer_libraries: preload[peer] = the shared library of each peer's
# package; exits 1 when a package holds none.
find_peer_libraries() {
  local peer so
  for peer in mimalloc jemalloc tcmalloc; do
    so=$(dpkg -L "${peer_package[$peer]}" | grep -E "${peer_library[$peer]}" | head -n 1)
    [ -n "$so" ] && [ -e "$so" ] || { say "$(basename "$0"): no shared library in ${peer_package[$peer]}"; exit 1; }
    preload[$peer]=$so
  done
}

# run_env ALLOCATOR PRELOAD: run_env=(the environment assignments a program
# runs under for ALLOCATOR): LD_PRELOAD=PRELOAD unless PRELOAD is empty, then
# the allocator's own settings (allocator_env: the yardstick's tunables).
run_env() {
  run_env=()
  [ -z "$2" ] || run_env+=("LD_PRELOAD=$2")
  [ -z "${allocator_env[$1]:-}" ] || run_env+=("${allocator_env[$1]}")
}

# pin_cores: pin=(taskset -c $cpus), or pin=() and cpus="" when this machine
# cannot pin to $cpus.
pin_cores() {
  if ! taskset -c "$cpus" true 2>/dev/null; then
    say "$(basename "$0"): cannot pin to cores $cpus; running unpinned"
    cpus=""
  fi
  pin=()
  [ -z "$cpus" ] || pin=(taskset -c "$cpus")
}

version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "?"; }

# peer_versions: "glibc=V mimalloc=V jemalloc=V tcmalloc=V", the packages'
# versions.
peer_versions() {
  printf 'glibc=%s mimalloc=%s jemalloc=%s tcmalloc=%s' "$(version libc6)" "$(version libmimalloc2.0)" \
    "$(version libjemalloc2)" "$(version libtcmalloc-minimal4)"
}

# runs_done START: clears the progress line and says how long the runs took
# since START (a value of $SECONDS).
runs_done() {
  printf '\r%40s\r' '' >&2
  say "ran $reps repetition(s) in $((SECONDS - $1)) s"
}

# export_run: for the table's writer, the machine, the cores the runs were
# pinned to and the number of repetitions.
export_run() {
  export QDMM_CPU_MODEL="$(lscpu | sed -n 's/^Model name: *//p' | head -n 1)"
  export QDMM_CPU_COUNT="$(nproc --all)"
  export QDMM_KERNEL="$(uname -r)"
  export QDMM_PINNED="${cpus:-none}" QDMM_REPS="$reps"
}
