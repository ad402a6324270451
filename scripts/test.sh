#!/usr/bin/env bash
# Set-up, a formatting check, then build and run every test: the normal
# Release build (with the fuzz corpus replays and the fault tests), each
# example under valgrind, a Release build without the AVX2 kernels, clang-tidy
# over every source, a Debug build with Blitz++'s bounds checks, a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, a build with ThreadSanitizer (clang and its
# OpenMP runtime) that runs the tests of the threaded code, and a short run
# of every fuzz target built with clang. Every build treats warnings as
# errors.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage prints its name as it starts and its time as it ends.
stage_name=""
stage_start=0
stage() {
  local now
  now=$(date +%s)
  [ -n "$stage_name" ] && echo "== $stage_name: $((now - stage_start)) s"
  stage_name="$1"
  stage_start=$now
  [ -n "$stage_name" ] && echo "== $stage_name"
  return 0
}

stage "set-up"
# Everything the steps below need, package.sh's tools included, in one go.
QELGEN_WITH_FUZZ=1 QELGEN_WITH_VALGRIND=1 QELGEN_WITH_TSAN=1 QELGEN_WITH_TIDY=1 QELGEN_WITH_PACKAGE=1 \
  bash scripts/setup.sh
# QELGEN_JOBS: the jobs of each build and test run (default: the cores).
jobs="${QELGEN_JOBS:-$(nproc)}"
export QELGEN_JOBS="$jobs"
# Every test has a timeout of its own; this one stands in for a test that
# lacks it, so that a hang can not stall CI.
ctest_flags=(--output-on-failure -j"$jobs" --timeout 600)

stage "format check"
# The sources keep to .clang-format, in the version CI uses.
git ls-files '*.cpp' '*.hpp' | xargs clang-format-14 --dry-run --Werror

stage "Release build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQELGEN_WERROR=ON -DQELGEN_BENCH=ON > /dev/null
cmake --build build -j"$jobs"
ctest --test-dir build "${ctest_flags[@]}" -LE valgrind
stage "Python package tests"
# The Python package against the binary just built (Debian's interpreter,
# which sees Debian's python3-* packages).
QELGEN_BIN="$PWD/build/qelgen" timeout 600 /usr/bin/python3 -m pytest -q -p no:cacheprovider python
# The package's type hints (mypy) and plain flake8 over the package and its
# tests, with python/pyproject.toml's and python/.flake8's settings.
(cd python && /usr/bin/python3 -m mypy qelgen && /usr/bin/python3 -m flake8 qelgen tests)
stage "valgrind runs"
ctest --test-dir build "${ctest_flags[@]}" -L valgrind
stage "package"
# cmake --install, the manual page and the Debian package, from the build above.
bash scripts/package.sh

stage "plain kernels build and tests"
# The build without the AVX2 kernels: the plain ones alone give the same
# results. The Release tests only.
cmake -S . -B build-plain -DCMAKE_BUILD_TYPE=Release -DQELGEN_WERROR=ON \
  -DQELGEN_VECTOR_KERNELS=OFF > /dev/null
cmake --build build-plain -j"$jobs"
ctest --test-dir build-plain "${ctest_flags[@]}" -LE valgrind

stage "clang-tidy"
# Static checks, with the compile commands of the Release build.
bash scripts/tidy.sh build

stage "Debug build and tests"
# Blitz++ checks every index and every range in the Debug build. Every test
# but valgrind's, which the Release build runs.
cmake -S . -B build-debug -DCMAKE_BUILD_TYPE=Debug -DQELGEN_WERROR=ON > /dev/null
cmake --build build-debug -j"$jobs"
ctest --test-dir build-debug "${ctest_flags[@]}" -LE valgrind

stage "AddressSanitizer build and tests"
# Any sanitizer report aborts the test that hit it.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELGEN_SANITIZE=ON \
  -DQELGEN_WERROR=ON > /dev/null
cmake --build build-sanitize -j"$jobs"
ctest --test-dir build-sanitize "${ctest_flags[@]}"

stage "ThreadSanitizer build and tests"
# Any data race aborts the test that hit it. Every test but valgrind's and
# the end-to-end ones, whose memory and file-size limits the sanitizer's
# run-time does not survive.
export TSAN_OPTIONS=halt_on_error=1:ignore_noninstrumented_modules=1
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DQELGEN_TSAN=ON -DQELGEN_WERROR=ON > /dev/null
cmake --build build-tsan -j"$jobs"
ctest --test-dir build-tsan "${ctest_flags[@]}" -LE 'e2e|valgrind'

stage "fuzzing"
# Corpus replay, then a few seconds of fuzzing per target.
QELGEN_WERROR=ON bash scripts/fuzz.sh 5
stage ""
