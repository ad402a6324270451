#!/usr/bin/env bash
# qelgen benchmark: an older commit against the current working tree, built
# side by side in one run, on the same seeded inputs.
#
#   bench/run.sh [--base COMMIT] [--reps R] [--cases a,b,c,d,k] [--threads all,1,2]
#                [--old-each] [--quick]
#
#   --base COMMIT   the commit to compare against (default 9b27dde)
#   --reps R        runs of each case and thread count; the minimum wall time
#                   is kept (default 3; a run shorter than a second is
#                   repeated at least 10 times)
#   --cases LIST    which cases to run (default all):
#                     a  20 moments margins, S = 1000, -r 7 -l 1
#                     b  200 normal margins, S = 100 000, -r 7 -l 1
#                     c  50 margins cycling n, l, t, b, S = 10 000, -t 1 -i 5 -r 7 -l 1
#                     d  the data road: 20 variables by 10 000 observations,
#                        S = 10 000, -d data.txt -i 5 -r 7 -l 1
#                     k  the correlation kernel alone, when the current tree has a
#                        bench/kernels_bench target (built with -DQELGEN_BENCH=ON)
#   --threads LIST  thread counts of the current build: "all" leaves
#                   OMP_NUM_THREADS unset (every core), a number sets it
#                   (default all,1,2)
#   --old-each      run the older build at every thread count too; by default
#                   it runs once per case with OMP_NUM_THREADS unset (it has no
#                   threads of its own), and that time is the base of every row
#   --quick         smaller sizes (b: S = 10 000, c: S = 1000, d: 1000
#                   observations and S = 500), one repetition unless --reps
#                   says otherwise: a check of the script, not a measurement
#
# Both builds are Release builds of the qelgen target alone, in build-bench/
# (the older commit is unpacked there with git archive; the working tree is
# built as it is, uncommitted changes included). The inputs are written by
# bench/make_inputs.py, seeded, into build-bench/inputs/. Every run starts in a
# fresh directory holding a copy of its case's inputs.
#
# Per run: wall time (bash's EPOCHREALTIME around the process, microsecond
# resolution), peak resident memory (/usr/bin/time -f "%e %M"), iterations
# (the "Algorithm converged in k iterations" and "did not reach convergence in
# k iterations" lines of -l 1, summed over the trials), and the SHA-256 of the
# output file and of the report (standard output with the elapsed time masked,
# then standard error). Every run of the current build must give the same
# output file and report as the older build: a difference prints MISMATCH and
# the script exits with status 1, after the table.
#
# The Markdown table goes to standard output, progress to standard error:
#   bench/run.sh > bench-table.md
# The benchmark is run by hand; it is no part of the tests.
set -euo pipefail

usage() { sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; }

base=9b27dde
reps=""
cases=a,b,c,d,k
thread_list=all,1,2
old_each=0
quick=0
while [ $# -gt 0 ]; do
  case "$1" in
    --base) base="$2"; shift 2 ;;
    --reps) reps="$2"; shift 2 ;;
    --cases) cases="$2"; shift 2 ;;
    --threads) thread_list="$2"; shift 2 ;;
    --old-each) old_each=1; shift ;;
    --quick) quick=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown argument: $1 (see bench/run.sh --help)" >&2; exit 2 ;;
  esac
done
[ -n "$reps" ] || { [ "$quick" = 1 ] && reps=1 || reps=3; }
# Runs shorter than a second are repeated at least this often.
short_reps=10
[ "$quick" = 1 ] && short_reps=1
[[ "$reps" =~ ^[1-9][0-9]*$ ]] || { echo "--reps needs a positive number" >&2; exit 2; }
IFS=, read -r -a case_names <<<"$cases"
IFS=, read -r -a threads <<<"$thread_list"
for c in "${case_names[@]}"; do
  [[ "$c" =~ ^[abcdk]$ ]] || { echo "unknown case: $c (cases are a, b, c, d, k)" >&2; exit 2; }
done
for t in "${threads[@]}"; do
  [[ "$t" = all || "$t" =~ ^[1-9][0-9]*$ ]] || { echo "bad thread count: $t" >&2; exit 2; }
done

root="$(cd "$(dirname "$0")/.." && pwd)"
bench="$root/build-bench"
source "$root/bench/common.sh"
log() { echo "[bench] $*" >&2; }

base_sha="$(git -C "$root" rev-parse --verify --quiet "$base^{commit}")" ||
  { echo "no such commit: $base" >&2; exit 2; }
head_sha="$(git -C "$root" rev-parse --short=12 HEAD)"
dirty=""
[ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] || dirty=" with uncommitted changes"

# --- Builds ----------------------------------------------------------------

# build NAME SOURCE_DIR [CMAKE_ARGS...]: a Release build of qelgen in
# build-bench/NAME; the log stays in build-bench/logs/NAME.log.
build() {
  local name="$1" source="$2"
  shift 2
  local logfile="$bench/logs/$name.log"
  log "building $name"
  build_qelgen "$source" "$bench/$name" "$logfile" "$@" ||
    { echo "build of $name failed (log: $logfile)" >&2; exit 1; }
}

base_name="base-${base_sha:0:12}"
base_src="$bench/$base_name-src"
if [ ! -f "$base_src/CMakeLists.txt" ]; then
  rm -rf "$base_src"
  mkdir -p "$base_src"
  git -C "$root" archive --format=tar "$base_sha" | tar -x -C "$base_src"
fi
build "$base_name" "$base_src"
build current "$root" -DQELGEN_BENCH=ON
old_bin="$bench/$base_name/qelgen"
new_bin="$bench/current/qelgen"

# --- Inputs ----------------------------------------------------------------

inputs="$bench/inputs"
[ "$quick" = 1 ] && inputs="$bench/inputs-quick"
quick_flag=()
[ "$quick" = 1 ] && quick_flag=(--quick)
log "writing inputs to $inputs"
/usr/bin/python3 "$root/bench/make_inputs.py" "$inputs" "${quick_flag[@]}"

declare -A args title nvars
case_args "$quick"
title[a]="a: 20 moments"
title[b]="b: 200 normal"
title[c]="c: 50 n, l, t, b"
title[d]="d: data 20 x $([ "$quick" = 1 ] && echo 1000 || echo 10000)"
nvars[a]=20
nvars[b]=200
nvars[c]=50
nvars[d]=20

# --- Runs ------------------------------------------------------------------

runs="$bench/runs"
mkdir -p "$runs"
trap 'rm -rf "$runs"' EXIT

# run_once BINARY CASE THREADS: one run in a fresh directory. Sets wall (s),
# rss (kB), iterations, trials, out_sum, report_sum, status.
run_once() {
  local binary="$1" name="$2" t="$3"
  local work meta
  work="$(mktemp -d "$runs/run.XXXXXX")"
  meta="$(mktemp -d "$runs/meta.XXXXXX")"
  cp -r "$inputs/$name/." "$work/"
  local thread_env=(-u OMP_NUM_THREADS)
  [ "$t" = all ] || thread_env=(OMP_NUM_THREADS="$t")
  local start end
  status=0
  start=$EPOCHREALTIME
  (cd "$work" && exec env "${thread_env[@]}" /usr/bin/time -f "%e %M" -o "$meta/time" \
    "$binary" ${args[$name]} >"$meta/stdout" 2>"$meta/stderr") || status=$?
  end=$EPOCHREALTIME
  wall="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')"
  rss="$(awk 'END { print $2 }' "$meta/time")"
  read -r iterations trials < <(grep -Eo \
    'Algorithm (converged|did not reach convergence) in [0-9]+ iteration' "$meta/stdout" |
    awk '{ s += $(NF - 1); n++ } END { print s + 0, n + 0 }')
  if [ -f "$work/out_scen.txt" ]; then
    out_sum="$(sha256sum <"$work/out_scen.txt" | cut -c1-64)"
  else
    out_sum=none
  fi
  report_sum="$({
    sed -E 's/^(Generated .* random variables in ).* seconds\.$/\1<time> seconds./' "$meta/stdout"
    echo "--- standard error"
    cat "$meta/stderr"
  } | sha256sum | cut -c1-64)"
  if [ "$status" != 0 ]; then
    log "$binary ${args[$name]} (threads $t) exited with status $status:"
    tail -5 "$meta/stderr" >&2
  fi
  rm -rf "$work" "$meta"
}

# measure BINARY CASE THREADS: reps runs. Sets best (minimum wall), peak
# (largest rss, MB), iters ("k (t trials)"), sums ("output report") and ok
# (0 when the runs disagree among themselves or one failed).
measure() {
  local binary="$1" name="$2" t="$3" r count="$reps"
  best="" peak=0 ok=1 sums=""
  for ((r = 1; r <= count; r++)); do
    run_once "$binary" "$name" "$t"
    # Short runs vary most with the machine's load: take more of them.
    if [ "$r" = 1 ] && [ "$count" -lt "$short_reps" ] &&
      awk -v w="$wall" 'BEGIN { exit !(w < 1) }'; then count="$short_reps"; fi
    [ "$status" = 0 ] || ok=0
    if [ -z "$best" ] || awk -v a="$wall" -v b="$best" 'BEGIN { exit !(a < b) }'; then best="$wall"; fi
    [ "$rss" -gt "$peak" ] && peak="$rss"
    if [ -z "$sums" ]; then
      sums="$out_sum $report_sum"
    elif [ "$sums" != "$out_sum $report_sum" ]; then
      log "runs of $binary on case $name (threads $t) differ from one another"
      ok=0
    fi
  done
  peak="$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')"
  iters="$iterations ($trials trial$([ "$trials" = 1 ] || echo s))"
}

rows=()
notes=()
failures=0
kernel_output=""
for name in "${case_names[@]}"; do
  if [ "$name" = k ]; then
    targets="$(cmake --build "$bench/current" --target help 2>/dev/null || true)"
    if grep -q '[.] kernels_bench$' <<<"$targets"; then
      log "building and running bench/kernels_bench"
      cmake --build "$bench/current" -j"$jobs" --target kernels_bench >"$bench/logs/kernels_bench.log" 2>&1 ||
        { tail -30 "$bench/logs/kernels_bench.log" >&2; exit 1; }
      kernel_bin="$(find "$bench/current" -type f -name kernels_bench -perm -u+x -print -quit)"
      kernel_output="$(env OMP_NUM_THREADS=1 "$kernel_bin" 2>&1)" || {
        echo "$kernel_output" >&2
        echo "kernels_bench failed" >&2
        failures=$((failures + 1))
      }
    else
      log "no kernels_bench target in the current tree: case k skipped"
    fi
    continue
  fi
  if [ "$old_each" = 0 ]; then
    log "case $name, old build (${args[$name]})"
    measure "$old_bin" "$name" all
    old_best="$best" old_peak="$peak" old_iters="$iters" old_sums="$sums" old_ok="$ok"
  fi
  for t in "${threads[@]}"; do
    if [ "$old_each" = 1 ]; then
      log "case $name, old build, threads $t"
      measure "$old_bin" "$name" "$t"
      old_best="$best" old_peak="$peak" old_iters="$iters" old_sums="$sums" old_ok="$ok"
    fi
    log "case $name, new build, threads $t"
    measure "$new_bin" "$name" "$t"
    identical=yes
    if [ "$ok" = 0 ] || [ "$old_ok" = 0 ] || [ "$sums" != "$old_sums" ]; then
      identical="**MISMATCH**"
      failures=$((failures + 1))
      differs=""
      [ "${sums% *}" = "${old_sums% *}" ] || differs+=o
      [ "${sums#* }" = "${old_sums#* }" ] || differs+=r
      case "$differs" in
        or) what="output file and report differ" ;;
        o) what="output file differs" ;;
        r) what="report differs" ;;
        *) what="a run failed, or runs of one build disagree among themselves" ;;
      esac
      echo "MISMATCH: case $name, threads $t: $what (SHA-256 output, report: old $old_sums; new $sums)" >&2
    fi
    speedup="$(awk -v o="$old_best" -v n="$best" 'BEGIN { printf "%.2fx", (n > 0 ? o / n : 0) }')"
    rss_new="$peak"
    if awk -v o="$old_peak" -v n="$peak" 'BEGIN { exit !(n > o * 1.02 + 2) }'; then
      rss_new="$peak (grew)"
      notes+=("- peak memory grew on case $name, threads $t: $old_peak MB -> $peak MB")
    fi
    its="$iters"
    [ "$iters" = "$old_iters" ] || its="$old_iters / $iters"
    rows+=("| ${title[$name]} (${args[$name]}) | $(thread_label "$t") | $old_best | $best | $speedup | $old_peak | $rss_new | $its | $identical |")
  done
  s="${args[$name]%% *}"
  notes+=("- case $name (N = ${nvars[$name]}, S = $s): $(awk -v n="${nvars[$name]}" -v s="$s" \
    'BEGIN { printf "%.1f", 2.2 * n * s * 8 / 1048576 }') MB")
done

# --- Table -----------------------------------------------------------------

cpu="$(grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: *//')"
echo "## qelgen benchmark"
echo
echo "- machine: $(nproc) cores (nproc), CPU: ${cpu:-unknown}, $(awk '/^MemTotal/ { printf "%.0f GB", $2 / 1048576 }' /proc/meminfo)"
echo "- old: $(git -C "$root" log -1 --format='%h %s' "$base_sha" | cut -c1-80)"
echo "- new: working tree at $head_sha$dirty"
echo "- $(date -u '+%Y-%m-%d %H:%M UTC'); $reps run(s) per row ($short_reps for runs under 1 s), minimum wall time; the old build ran $([ "$old_each" = 1 ] && echo "at every thread count" || echo "once per case, OMP_NUM_THREADS unset")$([ "$quick" = 1 ] && echo "; QUICK sizes, not a measurement")"
echo
if [ ${#rows[@]} -gt 0 ]; then
  echo "| case (arguments) | threads | wall old (s) | wall new (s) | speed-up | peak RSS old (MB) | peak RSS new (MB) | iterations | identical |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for row in "${rows[@]}"; do echo "$row"; done
fi
if [ ${#notes[@]} -gt 0 ]; then
  echo
  echo "Memory: the peak must not grow; today it is about 2.2 x N x S x 8 bytes (MB = 2^20 bytes):"
  echo
  for note in "${notes[@]}"; do echo "$note"; done
fi
if [ -n "$kernel_output" ]; then
  echo
  echo "Correlation kernel (bench/kernels_bench, OMP_NUM_THREADS=1):"
  echo
  echo '```'
  echo "$kernel_output"
  echo '```'
fi

if [ "$failures" -gt 0 ]; then
  echo
  echo "**MISMATCH: $failures row(s) differ or failed; see standard error.**"
  echo "MISMATCH: $failures row(s) differ or failed" >&2
  exit 1
fi
