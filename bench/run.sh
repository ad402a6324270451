#!/usr/bin/env bash
# qelgen benchmark: older commits against the current working tree, built
# side by side in one run, on the same seeded inputs.
#
#   bench/run.sh [--base COMMIT[,COMMIT...]] [--reps R] [--cases a,b,c,d,e,k]
#                [--threads default,1,2] [--load K[,K...]] [--old-each] [--quick]
#
#   --base LIST     the commits to compare against, each built and run beside
#                   the others (default 9b27dde; for instance 9b27dde,e66e44b)
#   --reps R        runs of each case and thread count; the minimum wall time
#                   is kept (default 3; a run shorter than a second is
#                   repeated at least 10 times)
#   --cases LIST    which cases to run (default all):
#                     a  20 moments margins, S = 1000, -r 7 -l 1
#                     b  200 normal margins, S = 100 000, -r 7 -l 1
#                     c  50 margins cycling n, l, t, b, S = 10 000, -t 1 -i 5 -r 7 -l 1
#                     d  the data road: 20 variables by 10 000 observations,
#                        S = 10 000, -d data.txt -i 5 -r 7 -l 1
#                     e  case b at the default output level (no -l): the final
#                        errors measured and printed, -r 7
#                     k  the correlation kernel alone, when the current tree has a
#                        bench/kernels_bench target (built with -DQELGEN_BENCH=ON)
#   --threads LIST  thread settings of the current build (default default,1,2):
#                     default  every OMP_ variable unset: the program's own
#                              default (every core)
#                     all      OMP_NUM_THREADS set to the cores (nproc)
#                     N        OMP_NUM_THREADS=N
#   --load LIST     busy processes kept running beside the runs (default 0,
#                   none): for each K of the list, every case runs while K
#                   processes of the script's own spin on the cores; they are
#                   stopped by their process ids when the K's runs end, and on
#                   any exit of the script. Each row names its load.
#   --old-each      run the older builds at every thread setting too; by
#                   default each runs once per case and load with every OMP_
#                   variable unset, and that time is the base of every row
#   --quick         smaller sizes (b, e: S = 10 000, c: S = 1000, d: 1000
#                   observations and S = 500), one repetition unless --reps
#                   says otherwise: a check of the script, not a measurement
#
# Every build is a Release build of the qelgen target alone, in build-bench/
# (an older commit is unpacked there with git archive; the working tree is
# built as it is, uncommitted changes included), with QELGEN_JOBS jobs (default:
# the cores). The inputs are written by bench/make_inputs.py, seeded, into
# build-bench/inputs/. Every run starts in a fresh directory holding a copy of
# its case's inputs.
#
# Per run: wall time (bash's EPOCHREALTIME around the process, microsecond
# resolution), peak resident memory (/usr/bin/time -f "%e %M"), iterations
# (the "Algorithm converged in k iterations" and "did not reach convergence in
# k iterations" lines of -l 1, summed over the trials), and the SHA-256 of the
# output file and of the report (standard output with the elapsed time masked,
# then standard error). Every run of the current build must give the same
# output file and report as every older build: a difference prints MISMATCH
# and the script exits with status 1, after the table. Each row also shows the
# machine's one-minute load average (/proc/loadavg) after its runs, which
# counts the script's own busy processes.
#
# Under a load, the lines after the table set each case's default against the
# fastest of its fixed thread counts and against one thread.
#
# The Markdown table goes to standard output, progress to standard error:
#   bench/run.sh > bench-table.md
# The benchmark is run by hand; it is no part of the tests.
set -euo pipefail

usage() { sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; }

base_list=9b27dde
reps=""
cases=a,b,c,d,e,k
thread_list=default,1,2
load_list=0
old_each=0
quick=0
while [ $# -gt 0 ]; do
  case "$1" in
    --base) base_list="$2"; shift 2 ;;
    --reps) reps="$2"; shift 2 ;;
    --cases) cases="$2"; shift 2 ;;
    --threads) thread_list="$2"; shift 2 ;;
    --load) load_list="$2"; shift 2 ;;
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
IFS=, read -r -a loads <<<"$load_list"
IFS=, read -r -a bases <<<"$base_list"
for c in "${case_names[@]}"; do
  [[ "$c" =~ ^[abcdek]$ ]] || { echo "unknown case: $c (cases are a, b, c, d, e, k)" >&2; exit 2; }
done
for t in "${threads[@]}"; do
  [[ "$t" = default || "$t" = all || "$t" =~ ^[1-9][0-9]*$ ]] ||
    { echo "bad thread setting: $t (default, all or a number)" >&2; exit 2; }
done
for k in "${loads[@]}"; do
  [[ "$k" =~ ^(0|[1-9][0-9]*)$ ]] || { echo "bad load: $k (a number of busy processes)" >&2; exit 2; }
done
[ ${#bases[@]} -gt 0 ] || { echo "--base needs a commit" >&2; exit 2; }

root="$(cd "$(dirname "$0")/.." && pwd)"
bench="$root/build-bench"
source "$root/bench/common.sh"
log() { echo "[bench] $*" >&2; }

base_shas=()
for b in "${bases[@]}"; do
  sha="$(git -C "$root" rev-parse --verify --quiet "$b^{commit}")" ||
    { echo "no such commit: $b" >&2; exit 2; }
  base_shas+=("$sha")
done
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

old_bins=()
old_labels=()
for sha in "${base_shas[@]}"; do
  base_name="base-${sha:0:12}"
  base_src="$bench/$base_name-src"
  if [ ! -f "$base_src/CMakeLists.txt" ]; then
    rm -rf "$base_src"
    mkdir -p "$base_src"
    git -C "$root" archive --format=tar "$sha" | tar -x -C "$base_src"
  fi
  build "$base_name" "$base_src"
  old_bins+=("$bench/$base_name/qelgen")
  old_labels+=("$(git -C "$root" rev-parse --short=7 "$sha")")
done
build current "$root" -DQELGEN_BENCH=ON
new_bin="$bench/current/qelgen"
nb=${#old_bins[@]}

# --- Inputs ----------------------------------------------------------------

inputs="$bench/inputs"
[ "$quick" = 1 ] && inputs="$bench/inputs-quick"
quick_flag=()
[ "$quick" = 1 ] && quick_flag=(--quick)
log "writing inputs to $inputs"
/usr/bin/python3 "$root/bench/make_inputs.py" "$inputs" "${quick_flag[@]}"

declare -A args inputs_of title nvars
case_args "$quick"
title[a]="a: 20 moments"
title[b]="b: 200 normal"
title[c]="c: 50 n, l, t, b"
title[d]="d: data 20 x $([ "$quick" = 1 ] && echo 1000 || echo 10000)"
title[e]="e: 200 normal, level 2"
nvars[a]=20
nvars[b]=200
nvars[c]=50
nvars[d]=20
nvars[e]=200

# --- Load ------------------------------------------------------------------

# The busy processes of the current load, by process id.
load_pids=()
start_load() {
  local k
  for ((k = 0; k < $1; k++)); do
    bash -c 'while :; do :; done' &
    load_pids+=("$!")
  done
}
stop_load() {
  [ ${#load_pids[@]} -gt 0 ] || return 0
  kill "${load_pids[@]}" 2>/dev/null || true
  wait "${load_pids[@]}" 2>/dev/null || true
  load_pids=()
}

# --- Runs ------------------------------------------------------------------

runs="$bench/runs"
mkdir -p "$runs"
cleanup() {
  stop_load
  rm -rf "$runs"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# run_once BINARY CASE THREADS: one run in a fresh directory. Sets wall (s),
# rss (kB), iterations, trials, out_sum, report_sum, status.
run_once() {
  local binary="$1" name="$2" t="$3"
  local work meta
  work="$(mktemp -d "$runs/run.XXXXXX")"
  meta="$(mktemp -d "$runs/meta.XXXXXX")"
  cp -r "$inputs/${inputs_of[$name]}/." "$work/"
  local thread_env
  read -r -a thread_env <<<"$(thread_env "$t")"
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

# measure_old CASE THREADS: every older build at THREADS; sets the arrays
# old_best, old_peak, old_iters, old_sums and old_ok, one entry per build.
measure_old() {
  local name="$1" t="$2" i
  old_best=() old_peak=() old_iters=() old_sums=() old_ok=()
  for ((i = 0; i < nb; i++)); do
    log "case $name, ${old_labels[$i]}, threads $t, load $load"
    measure "${old_bins[$i]}" "$name" "$t"
    old_best+=("$best") old_peak+=("$peak") old_iters+=("$iters") old_sums+=("$sums") old_ok+=("$ok")
  done
}

load_average() { cut -d' ' -f1 /proc/loadavg; }

rows=()
notes=()
summaries=()
failures=0
kernel_output=""
for load in "${loads[@]}"; do
  stop_load
  if [ "$load" -gt 0 ]; then
    log "starting $load busy processes"
    start_load "$load"
  fi
  for name in "${case_names[@]}"; do
    if [ "$name" = k ]; then
      [ "$load" = "${loads[0]}" ] || continue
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
    [ "$old_each" = 1 ] || measure_old "$name" default
    declare -A case_wall=()
    for t in "${threads[@]}"; do
      [ "$old_each" = 0 ] || measure_old "$name" "$t"
      log "case $name, new build, threads $t, load $load"
      measure "$new_bin" "$name" "$t"
      case_wall[$t]="$best"
      identical=yes
      differs=""
      for ((i = 0; i < nb; i++)); do
        if [ "$ok" = 0 ] || [ "${old_ok[$i]}" = 0 ]; then
          differs+=f
        else
          [ "${sums% *}" = "${old_sums[$i]% *}" ] || differs+=o
          [ "${sums#* }" = "${old_sums[$i]#* }" ] || differs+=r
        fi
        if [ -n "$differs" ]; then
          case "$differs" in
            *f*) what="a run failed, or runs of one build disagree among themselves" ;;
            or | ro) what="output file and report differ" ;;
            o) what="output file differs" ;;
            *) what="report differs" ;;
          esac
          echo "MISMATCH: case $name, threads $t, load $load, against ${old_labels[$i]}: $what (SHA-256 output, report: old ${old_sums[$i]}; new $sums)" >&2
          identical="**MISMATCH**"
          differs=""
        fi
      done
      [ "$identical" = yes ] || failures=$((failures + 1))
      walls="" speedups="" peaks="" its=""
      for ((i = 0; i < nb; i++)); do
        walls+="${old_best[$i]} | "
        speedups+="$(awk -v o="${old_best[$i]}" -v n="$best" 'BEGIN { printf "%.2fx", (n > 0 ? o / n : 0) }') | "
        peaks+="${old_peak[$i]} | "
        [ "${old_iters[$i]}" = "$iters" ] || its+="${old_iters[$i]} / "
      done
      rss_new="$peak"
      if awk -v o="${old_peak[$nb - 1]}" -v n="$peak" 'BEGIN { exit !(n > o * 1.02 + 2) }'; then
        rss_new="$peak (grew)"
        notes+=("- peak memory grew on case $name, threads $t, load $load: ${old_peak[$nb - 1]} MB (${old_labels[$nb - 1]}) -> $peak MB")
      fi
      rows+=("| ${title[$name]} (${args[$name]}) | $load | $(thread_label "$t") | $walls$best | $speedups$peaks$rss_new | $its$iters | $(load_average) | $identical |")
      log "row: ${rows[-1]}"
    done
    # The default against the fixed thread counts of the same load.
    if [ "$load" -gt 0 ] && [ -n "${case_wall[default]:-}" ]; then
      fastest="" fastest_t=""
      for t in "${threads[@]}"; do
        [ "$t" != default ] || continue
        if [ -z "$fastest" ] || awk -v a="${case_wall[$t]}" -v b="$fastest" 'BEGIN { exit !(a < b) }'; then
          fastest="${case_wall[$t]}" fastest_t="$t"
        fi
      done
      if [ -n "$fastest" ]; then
        line="- case $name, load $load: default ${case_wall[default]} s, $(awk -v d="${case_wall[default]}" -v f="$fastest" \
          'BEGIN { printf "%.2f", d / f }') x the fastest fixed count ($(thread_label "$fastest_t"): $fastest s)"
        [ -z "${case_wall[1]:-}" ] || line+=", $(awk -v d="${case_wall[default]}" -v f="${case_wall[1]}" \
          'BEGIN { printf "%.2f", d / f }') x one thread (${case_wall[1]} s)"
        summaries+=("$line")
      fi
    fi
    unset case_wall
    if [ "$load" = "${loads[0]}" ]; then
      s="${args[$name]%% *}"
      notes+=("- case $name (N = ${nvars[$name]}, S = $s): $(awk -v n="${nvars[$name]}" -v s="$s" \
        'BEGIN { printf "%.1f", 1.4 * n * s * 8 / 1048576 }') MB")
    fi
  done
done
stop_load

# --- Table -----------------------------------------------------------------

cpu="$(grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: *//')"
echo "## qelgen benchmark"
echo
echo "- machine: $(nproc) cores (nproc), CPU: ${cpu:-unknown}, $(awk '/^MemTotal/ { printf "%.0f GB", $2 / 1048576 }' /proc/meminfo)"
for ((i = 0; i < nb; i++)); do
  echo "- old ${old_labels[$i]}: $(git -C "$root" log -1 --format='%s' "${base_shas[$i]}" | cut -c1-80)"
done
echo "- new: working tree at $head_sha$dirty"
echo "- $(date -u '+%Y-%m-%d %H:%M UTC'); $reps run(s) per row ($short_reps for runs under 1 s), minimum wall time; the old builds ran $([ "$old_each" = 1 ] && echo "at every thread setting" || echo "once per case and load, every OMP_ variable unset")$([ "$quick" = 1 ] && echo "; QUICK sizes, not a measurement")"
echo "- load: the busy processes of the script's own beside the runs; load avg: the one-minute load average after the row's runs (other programs' included)"
echo
if [ ${#rows[@]} -gt 0 ]; then
  header="| case (arguments) | load | threads |"
  rule="|---|---|---|"
  for label in "${old_labels[@]}"; do header+=" wall $label (s) |"; rule+="---|"; done
  header+=" wall new (s) |"
  rule+="---|"
  for label in "${old_labels[@]}"; do header+=" vs $label |"; rule+="---|"; done
  for label in "${old_labels[@]}"; do header+=" peak RSS $label (MB) |"; rule+="---|"; done
  header+=" peak RSS new (MB) | iterations | load avg | identical |"
  rule+="---|---|---|---|"
  echo "$header"
  echo "$rule"
  for row in "${rows[@]}"; do echo "$row"; done
fi
if [ ${#summaries[@]} -gt 0 ]; then
  echo
  echo "Under load, the default against the fixed thread counts (minimum wall times):"
  echo
  for line in "${summaries[@]}"; do echo "$line"; done
fi
if [ ${#notes[@]} -gt 0 ]; then
  echo
  echo "Memory: the peak must not grow against ${old_labels[$nb - 1]}; today it is about 1.4 x N x S x 8 bytes (MB = 2^20 bytes):"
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
