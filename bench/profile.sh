#!/usr/bin/env bash
# Where one benchmark case spends its time: the top entries of a profile of
# the current working tree's build, as a Markdown table to paste into
# docs/performance.md.
#
#   bench/profile.sh CASE [--threads T] [--top N] [--quick] [--callgrind]
#
#   CASE           a, b, c, d or e (the cases of bench/run.sh, same inputs and arguments)
#   --threads T    default (every OMP_ variable unset, the default: every core),
#                  all (OMP_NUM_THREADS set to the cores) or a number for
#                  OMP_NUM_THREADS
#   --top N        entries to list (default 5)
#   --quick        the reduced sizes of bench/run.sh --quick
#   --callgrind    use valgrind's callgrind even when perf works
#
# With perf (Debian's linux-perf; scripts/setup.sh installs it when
# QELGEN_WITH_BENCH=1): perf record samples the whole process, every thread,
# on the cpu-clock event (this machine's virtual CPUs count no hardware
# cycles), and perf report lists the functions by their own share of the
# samples (time in the OpenMP runtime's waiting shows as libgomp entries).
# Without a working perf, or with --callgrind: valgrind --tool=callgrind on
# the reduced sizes (it runs some fifty times slower), ranked by instructions.
#
# The build is build-bench/profile: Release with -g (symbols and lines; g++
# generates the same code with and without -g). The raw profile stays in
# build-bench/profile-CASE.* for a closer look (perf report -i FILE).
set -euo pipefail

usage() { sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; }

name=""
threads=default
top=5
quick=0
tool=perf
while [ $# -gt 0 ]; do
  case "$1" in
    --threads) threads="$2"; shift 2 ;;
    --top) top="$2"; shift 2 ;;
    --quick) quick=1; shift ;;
    --callgrind) tool=callgrind; shift ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "unknown option: $1 (see bench/profile.sh --help)" >&2; exit 2 ;;
    *) name="$1"; shift ;;
  esac
done
[[ "$name" =~ ^[abcde]$ ]] || { usage >&2; exit 2; }
[[ "$top" =~ ^[1-9][0-9]*$ ]] || { echo "--top needs a positive number" >&2; exit 2; }
[[ "$threads" = default || "$threads" = all || "$threads" =~ ^[1-9][0-9]*$ ]] || { echo "bad thread count: $threads" >&2; exit 2; }

root="$(cd "$(dirname "$0")/.." && pwd)"
bench="$root/build-bench"
source "$root/bench/common.sh"
log() { echo "[profile] $*" >&2; }

perf_works() {
  command -v perf >/dev/null 2>&1 || return 1
  perf stat -e task-clock true >/dev/null 2>&1 || return 1
  local probe
  probe="$(mktemp)"
  perf record -q -e cpu-clock -o "$probe" -- true >/dev/null 2>&1 || { rm -f "$probe"; return 1; }
  rm -f "$probe"
}
if [ "$tool" = perf ] && ! perf_works; then
  log "perf does not work here: falling back to callgrind on the reduced sizes"
  tool=callgrind
fi
if [ "$tool" = callgrind ]; then
  command -v valgrind >/dev/null 2>&1 || { echo "neither perf nor valgrind works here" >&2; exit 1; }
  quick=1
fi

log "building build-bench/profile"
build_qelgen "$root" "$bench/profile" "$bench/logs/profile.log" -DCMAKE_CXX_FLAGS=-g || exit 1
binary="$bench/profile/qelgen"

inputs="$bench/inputs"
quick_flag=()
if [ "$quick" = 1 ]; then
  inputs="$bench/inputs-quick"
  quick_flag=(--quick)
fi
/usr/bin/python3 "$root/bench/make_inputs.py" "$inputs" "${quick_flag[@]}"

# The arguments of bench/run.sh's cases.
declare -A args inputs_of
case_args "$quick"

work="$(mktemp -d "$bench/profile-run.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cp -r "$inputs/${inputs_of[$name]}/." "$work/"
read -r -a thread_env <<<"$(thread_env "$threads")"
label="$(thread_label "$threads")"

echo "Profile of case $name (qelgen ${args[$name]}), threads $label, $tool, working tree at $(git -C "$root" rev-parse --short=12 HEAD):"
echo
if [ "$tool" = perf ]; then
  data="$bench/profile-$name.perf.data"
  rm -f "$data"
  log "perf record: qelgen ${args[$name]}"
  (cd "$work" && env "${thread_env[@]}" perf record -q -e cpu-clock -F 2000 -o "$data" -- \
    "$binary" ${args[$name]} >stdout 2>stderr)
  report="$(perf report -i "$data" --stdio --no-children -F overhead,dso,sym 2>/dev/null)"
  echo "$(grep -m1 '^# Samples:' <<<"$report" | sed 's/^# //; s/  */ /g') (every thread):"
  echo
  echo "| self | function | module |"
  echo "|---|---|---|"
  awk -v n="$top" '/^ *[0-9.]+%/ {
      pct = $1; dso = $2; $1 = ""; $2 = ""; sub(/^ +/, ""); sub(/^\[[.k]\] /, "")
      if (length($0) > 90) $0 = substr($0, 1, 90) "..."
      print "| " pct " | " $0 " | " dso " |"
      if (++count == n) exit
    }' <<<"$report"
else
  data="$bench/profile-$name.callgrind.out"
  log "valgrind --tool=callgrind: qelgen ${args[$name]} (reduced size)"
  (cd "$work" && env "${thread_env[@]}" valgrind -q --tool=callgrind --trace-children=yes --callgrind-out-file="$data" \
    "$binary" ${args[$name]} >stdout 2>stderr)
  echo "| instructions (self) | function | file |"
  echo "|---|---|---|"
  callgrind_annotate --inclusive=no "$data" 2>/dev/null |
    awk -v n="$top" '/PROGRAM TOTALS/ { next }
      match($0, /^ *[0-9,]+ +\( *[0-9.]+%\) +/) {
        head = substr($0, 1, RLENGTH); rest = substr($0, RLENGTH + 1)
        gsub(/ +/, " ", head); sub(/^ /, "", head); sub(/ $/, "", head); sub(/\( /, "(", head)
        sub(/ \[[^]]*\]$/, "", rest)
        file = rest; sub(/:.*/, "", file); sub(/^[^:]*:/, "", rest)
        if (length(rest) > 90) rest = substr(rest, 1, 90) "..."
        print "| " head " | " rest " | " file " |"
        if (++count == n) exit
      }'
fi
echo
echo "(raw profile: ${data#"$root/"})"
