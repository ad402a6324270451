# What bench/run.sh and bench/profile.sh share: the cases' arguments, the
# build of the qelgen target and the label of a thread count. Sourced.

# Jobs of each build: QELGEN_JOBS, else the cores.
jobs="${QELGEN_JOBS:-$(nproc)}"

# case_args QUICK: fills the associative arrays args and inputs_of (declared
# by the caller) with each case's arguments and the directory of its inputs,
# the reduced sizes when QUICK is 1. Case e is case b at the default output
# level, which measures the final errors and prints them.
case_args() {
  if [ "$1" = 1 ]; then
    args=([a]="1000 -r 7 -l 1" [b]="10000 -r 7 -l 1" [c]="1000 -t 1 -i 5 -r 7 -l 1"
      [d]="500 -d data.txt -i 5 -r 7 -l 1" [e]="10000 -r 7")
  else
    args=([a]="1000 -r 7 -l 1" [b]="100000 -r 7 -l 1" [c]="10000 -t 1 -i 5 -r 7 -l 1"
      [d]="10000 -d data.txt -i 5 -r 7 -l 1" [e]="100000 -r 7")
  fi
  inputs_of=([a]=a [b]=b [c]=c [d]=d [e]=b)
}

# build_qelgen SOURCE_DIR BUILD_DIR LOGFILE [CMAKE_ARGS...]: a Release build of
# the qelgen target alone, its output in LOGFILE; when it fails, the log's
# tail goes to standard error and the status is 1.
build_qelgen() {
  local source="$1" dir="$2" logfile="$3"
  shift 3
  mkdir -p "$(dirname "$logfile")"
  if ! { cmake -S "$source" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQELGEN_TESTS=OFF \
    --no-warn-unused-cli "$@" && cmake --build "$dir" -j"$jobs" --target qelgen; } \
    >"$logfile" 2>&1; then
    tail -30 "$logfile" >&2
    return 1
  fi
}

# thread_env THREADS: the env arguments of a run at THREADS: "default" leaves
# every OMP_ variable unset (the program's own default), "all" sets
# OMP_NUM_THREADS to the cores, a number sets it to that number.
thread_env() {
  case "$1" in
    default) echo "-u OMP_NUM_THREADS -u OMP_WAIT_POLICY -u OMP_DYNAMIC -u GOMP_SPINCOUNT" ;;
    all) echo "OMP_NUM_THREADS=$(nproc)" ;;
    *) echo "OMP_NUM_THREADS=$1" ;;
  esac
}

# thread_label THREADS: "default (cores)", "all (cores)" or the number.
thread_label() {
  case "$1" in
    default | all) echo "$1 ($(nproc))" ;;
    *) echo "$1" ;;
  esac
}
