#!/usr/bin/env bash
# Set-up, build, then generate scenarios for the bundled example
# (examples/moments: four variables given by their moments, with a target
# correlation matrix). The scenarios land in build/example-run/out_scen.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j"$(nproc)" --target qelgen

run_dir=build/example-run
rm -rf "$run_dir"
mkdir -p "$run_dir"
cp examples/moments/* "$run_dir"/
cd "$run_dir"
../qelgen 100 -r 7 -l 3
echo "Scenarios written to $(pwd)/out_scen.txt"
