#!/usr/bin/env bash
# Builds the libFuzzer targets (the file readers and the whole program) with
# clang, replays each target's corpus, then fuzzes each target for a bounded
# time.
#
#   scripts/fuzz.sh [seconds per target]      (default 5)
#
# Environment: QELGEN_FUZZ_BUILD, the build directory (default build-fuzz);
# QELGEN_WERROR=ON makes compiler warnings errors (CI); QELGEN_JOBS, the
# build's jobs (default: the number of cores).
# Inputs the fuzzer finds go to a scratch directory, not into the corpus;
# crashing inputs are kept in <build>/artifacts/<target>/ and end the script
# with a failure. Add each of them to fuzz/corpus/<target>/ once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
seconds="${1:-5}"
build="${QELGEN_FUZZ_BUILD:-build-fuzz}"
targets=(matrix_reader vector_reader margins_reader whole_program)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DQELGEN_FUZZ=ON -DQELGEN_TESTS=OFF -DQELGEN_WERROR="${QELGEN_WERROR:-OFF}" > /dev/null
cmake --build "$build" -j"${QELGEN_JOBS:-$(nproc)}" --target "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

for target in "${targets[@]}"; do
  binary="$root/$build/fuzz/${target}_fuzz"
  corpus="$root/fuzz/corpus/$target"
  artifacts="$root/$build/artifacts/$target"
  mkdir -p "$artifacts" "$scratch/$target"

  echo "== $target: replaying $(ls "$corpus" | wc -l) corpus inputs"
  "$binary" -rss_limit_mb=2048 -timeout=10 "$corpus"/* > "$scratch/$target.replay.log" 2>&1 ||
    { tail -n 40 "$scratch/$target.replay.log"; exit 1; }

  echo "== $target: fuzzing for $seconds s"
  "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$scratch/$target" "$corpus" \
    > "$scratch/$target.fuzz.log" 2>&1 || { tail -n 60 "$scratch/$target.fuzz.log"; exit 1; }
  grep -E "^Done|stat::number_of_executed_units" "$scratch/$target.fuzz.log" || true
done
