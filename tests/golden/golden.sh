#!/usr/bin/env bash
# Seeded runs of the real binary against results recorded once: exit status,
# standard output (the elapsed time masked), standard error and the output
# file, byte for byte. Large cases keep SHA-256 sums instead of the files.
#
#   golden.sh check BINARY [THREADS]   compare (THREADS sets OMP_NUM_THREADS)
#   golden.sh record BINARY            write the expected results anew
set -euo pipefail

mode="$1"
binary="$(realpath "$2")"
threads="${3:-}"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
expected="$here/expected"
[ -n "$threads" ] && export OMP_NUM_THREADS="$threads"

trim() { sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' <<<"$1"; }

# The output file a case writes: the value of -o, else out_scen.txt.
output_name() {
  local args=($1) i
  local name=out_scen.txt
  for ((i = 1; i + 1 < ${#args[@]}; i += 2)); do
    [ "${args[i]:0:2}" = "-o" ] && name="${args[i + 1]}"
  done
  echo "$name"
}

# Runs one case in a fresh directory; leaves status, stdout, stderr and the
# output file in directory $2.
run_case() {
  local dirs="$1" args="$2" result="$3" work
  work="$(mktemp -d)"
  for d in $dirs; do cp -r "$root/$d/." "$work/"; done
  local status=0
  (cd "$work" && "$binary" $args > stdout.raw 2> stderr) || status=$?
  sed -E 's/^(Generated .* random variables in ).* seconds\.$/\1<time> seconds./' \
    "$work/stdout.raw" > "$result/stdout"
  cp "$work/stderr" "$result/stderr"
  echo "$status" > "$result/status"
  local out
  out="$(output_name "$args")"
  if [ -f "$work/$out" ]; then cp "$work/$out" "$result/$out"; fi
  rm -rf "$work"
}

sums() { (cd "$1" && sha256sum $(ls | sort)); }

failures=0
count=0
while IFS='|' read -r name dirs args keep; do
  name="$(trim "$name")"
  [ -z "$name" ] || [ "${name:0:1}" = "#" ] && continue
  dirs="$(trim "$dirs")"
  args="$(trim "$args")"
  keep="$(trim "$keep")"
  count=$((count + 1))
  result="$(mktemp -d)"
  run_case "$dirs" "$args" "$result"
  if [ "$mode" = record ]; then
    rm -rf "${expected:?}/$name" "$expected/$name.sha256"
    if [ "$keep" = sha256 ]; then
      mkdir -p "$expected"
      sums "$result" > "$expected/$name.sha256"
    else
      mkdir -p "$expected/$name"
      cp "$result"/* "$expected/$name/"
    fi
    echo "recorded $name"
  else
    if [ "$keep" = sha256 ]; then
      if ! diff <(sums "$result") "$expected/$name.sha256" > /dev/null; then
        echo "MISMATCH $name (threads ${threads:-default}): sums differ"
        diff <(sums "$result") "$expected/$name.sha256" || true
        failures=$((failures + 1))
      fi
    elif ! diff -r "$result" "$expected/$name" > /dev/null; then
      echo "MISMATCH $name (threads ${threads:-default}):"
      diff -r "$result" "$expected/$name" | head -20 || true
      failures=$((failures + 1))
    fi
  fi
  rm -rf "$result"
done < "$here/cases.txt"

if [ "$mode" = check ]; then
  echo "$((count - failures)) of $count cases identical (threads ${threads:-default})"
  [ "$failures" -eq 0 ]
fi
