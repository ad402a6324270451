#!/usr/bin/env bash
# Set-up, a formatting check, then build and run every test: the normal
# Release build (with the fuzz corpus replays and the fault tests), each
# example under valgrind, a second build with AddressSanitizer and
# UndefinedBehaviorSanitizer, a build with ThreadSanitizer (clang and its
# OpenMP runtime) that runs the tests of the threaded code, and a short run
# of every fuzz target built with clang.
set -euo pipefail
cd "$(dirname "$0")/.."

QELGEN_WITH_FUZZ=1 QELGEN_WITH_VALGRIND=1 QELGEN_WITH_TSAN=1 bash scripts/setup.sh
jobs="$(nproc)"

# The sources keep to .clang-format.
git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" -LE valgrind
# The Python package against the binary just built (Debian's interpreter,
# which sees Debian's python3-* packages).
QELGEN_BIN="$PWD/build/qelgen" /usr/bin/python3 -m pytest -q -p no:cacheprovider python
ctest --test-dir build --output-on-failure -j"$jobs" -L valgrind
# cmake --install, the manual page and the Debian package, from the build above.
bash scripts/package.sh

# Any sanitizer report aborts the test that hit it.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELGEN_SANITIZE=ON > /dev/null
cmake --build build-sanitize -j"$jobs"
ctest --test-dir build-sanitize --output-on-failure -j"$jobs"

# Any data race aborts the test that hit it. Every test but valgrind's and
# the end-to-end ones, whose memory and file-size limits the sanitizer's
# run-time does not survive.
export TSAN_OPTIONS=halt_on_error=1:ignore_noninstrumented_modules=1
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DQELGEN_TSAN=ON > /dev/null
cmake --build build-tsan -j"$jobs"
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -LE 'e2e|valgrind'

# Corpus replay, then a few seconds of fuzzing per target.
bash scripts/fuzz.sh 5
