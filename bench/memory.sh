#!/usr/bin/env bash
# Peak resident memory of the shapes the memory model is fitted to, at one
# thread and at every core.
#
#   bench/memory.sh [--binary PATH] [--shapes 1,2,...]
#
#   --binary PATH  the qelgen to measure (default: a Release build of the
#                  working tree in build-bench/memory, built here)
#   --shapes LIST  which shapes to run (default all):
#                    1  2 variables (n, b) x 5 M scenarios
#                    2  2000 moments variables x 2001 scenarios
#                    3  2 variables x 1000 scenarios started from a 4 M-row -s file
#                    4  50 variables (moments and n alternating) x 400 000
#                    5  50 moments variables x 400 000
#                    6  1 n variable x 10 M
#                    7  1 moments variable x 10 M
#                    8  200 n variables x 100 000 (margins on several threads)
#
# Every run is "-r 1 -t 1 -i 2 -l 0" in a fresh directory. The table gives
# /usr/bin/time -v's maximum resident set in KiB, the figure that
# tests/engine/memory_model_test.cpp records for each shape; after a change
# that moves memory, put the new peaks there and, when the test then fails,
# refit the coefficients at the top of src/engine/memory_model.cpp
# (docs/memory.md). The largest runs need about 450 MB and, on one thread,
# a few minutes.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/common.sh"
binary=""
shapes="1,2,3,4,5,6,7,8"
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) binary="$2"; shift 2 ;;
    --shapes) shapes="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

work="$root/build-bench/memory"
mkdir -p "$work"
if [ -z "$binary" ]; then
  build_qelgen "$root" "$work/build" "$work/build.log"
  binary="$work/build/qelgen"
fi

inputs="$work/inputs"
/usr/bin/python3 - "$inputs" <<'EOF'
import os, random, sys
root = sys.argv[1]
def write(d, name, text):
    os.makedirs(os.path.join(root, d), exist_ok=True)
    with open(os.path.join(root, d, name), "w") as f:
        f.write(text)
def corrs(d, n, rho):
    rows = [" ".join("1" if i == j else (str(rho) if abs(i - j) == 1 else "0")
                     for j in range(n)) for i in range(n)]
    write(d, "tg_corrs.txt", f"{n}\n{n}\n" + "\n".join(rows) + "\n")
def margins(d, lines):
    write(d, "tg_margins.txt", f"{len(lines)}\n" + "\n".join(lines) + "\n")
corrs("nb", 2, 0.5); margins("nb", ["n 0 1", "b 2 3"])
corrs("wide", 2000, 0.1); margins("wide", ["m 0 1 0 3"] * 2000)
corrs("start", 2, 0.5); margins("start", ["n 0 1", "b 2 3"])
start = os.path.join(root, "start", "start.txt")
if not os.path.exists(start):
    random.seed(1)
    with open(start, "w") as f:
        f.write("4000000\n2\n")
        for _ in range(4000000):
            f.write(f"{random.gauss(0, 1):.6g} {random.gauss(0, 1):.6g}\n")
corrs("mixed50", 50, 0.2); margins("mixed50", ["m 0 1 0 3", "n 0 1"] * 25)
corrs("moments50", 50, 0.2); margins("moments50", ["m 0 1 0 3"] * 50)
corrs("normal1", 1, 0); margins("normal1", ["n 0 1"])
corrs("moments1", 1, 0); margins("moments1", ["m 0 1 0 3"])
corrs("normal200", 200, 0.2); margins("normal200", ["n 0 1"] * 200)
EOF

declare -A dir=([1]=nb [2]=wide [3]=start [4]=mixed50 [5]=moments50 [6]=normal1 [7]=moments1 [8]=normal200)
declare -A size=([1]=5000000 [2]=2001 [3]=1000 [4]=400000 [5]=400000 [6]=10000000 [7]=10000000 [8]=100000)
declare -A extra=([3]="-s start.txt")

printf '| shape | threads | peak (KiB) | seconds | load |\n|---|---|---|---|---|\n'
for shape in ${shapes//,/ }; do
  for threads in 1 all; do
    run="$(mktemp -d "$work/run.XXXXXX")"
    cp -r "$inputs/${dir[$shape]}/." "$run/"
    if [ "$threads" = all ]; then unset OMP_NUM_THREADS; else export OMP_NUM_THREADS=$threads; fi
    # shellcheck disable=SC2086
    (cd "$run" && /usr/bin/time -f "%M %e" -o time.txt "$binary" "${size[$shape]}" -r 1 -t 1 \
      -i 2 -l 0 ${extra[$shape]:-})
    read -r peak seconds <"$run/time.txt"
    printf '| %s | %s | %s | %s | %s |\n' "$shape" "$(thread_label "$threads")" "$peak" \
      "$seconds" "$(cut -d' ' -f1 /proc/loadavg)"
    rm -rf "$run"
  done
done
unset OMP_NUM_THREADS
