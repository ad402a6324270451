#!/usr/bin/env bash
# Runs qelgen on a copy of one example directory under valgrind memcheck; any
# memory error or definite/indirect leak fails with status 99. The children
# are traced too: qelgen may start itself again to set up its threads.
#   run_example.sh <valgrind> <qelgen> <example dir> <qelgen arguments...>
set -euo pipefail
valgrind="$1"
qelgen="$2"
example="$3"
shift 3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$example"/. "$work"
cd "$work"
"$valgrind" --trace-children=yes --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
  --quiet "$qelgen" "$@"
test -s out_scen.txt
