#!/usr/bin/env bash
# Runs clang-tidy, with the checks of .clang-tidy, over every source in a
# build's compile_commands.json, several files at a time; any finding fails.
#
#   scripts/tidy.sh [build directory]      (default build)
#
# The build directory must have been configured with CMake, which writes the
# database. Environment: QELGEN_JOBS, the files checked at once (default: the
# number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
build="${1:-build}"
jobs="${QELGEN_JOBS:-$(nproc)}"

database="$build/compile_commands.json"
[ -f "$database" ] || { echo "ERROR: no $database; configure the build first" >&2; exit 1; }

# Each file's findings are printed together, and only when there are some.
# clang-tidy sees the g++ build's flags: Blitz++ takes its g++ configuration
# under clang too, and g++'s own warning options are left to g++.
/usr/bin/python3 -c 'import json, sys; print("\n".join(sorted({e["file"] for e in json.load(open(sys.argv[1]))})))' \
  "$database" |
  xargs -P "$jobs" -I{} bash -c '
    if ! out="$(clang-tidy-14 -p "$1" --quiet --extra-arg=-isystem"$2/fuzz/clang_include" \
                --extra-arg=-Wno-unknown-warning-option "$3" 2>&1)"; then
      printf "%s\n" "$out" | grep -v "warnings\? generated\.$" >&2
      exit 1
    fi' tidy "$build" "$root" {} ||
  { echo "ERROR: clang-tidy found problems (above)" >&2; exit 1; }
echo "clang-tidy: no findings"
