#!/usr/bin/env bash
# Installs what building and testing qelgen needs, from Debian's packages,
# when it is missing. Safe to run again: it installs nothing already there.
set -euo pipefail

packages=(cmake g++ make pkg-config libblitz0-dev libboost-dev libgtest-dev clang-format-14)
# The Python package in python/ and its tests (setuptools and pip to install it;
# mypy and flake8 check it).
packages+=(python3-numpy python3-scipy python3-matplotlib python3-statsmodels python3-distributed python3-pandas
  python3-pytest python3-setuptools python3-pip python3-mypy python3-flake8)
if [ "${QELGEN_WITH_FUZZ:-0}" = 1 ]; then packages+=(clang libclang-rt-14-dev); fi
if [ "${QELGEN_WITH_VALGRIND:-0}" = 1 ]; then packages+=(valgrind); fi
# scripts/package.sh: the .deb (cpack needs dpkg-shlibdeps and file), lintian, man's groff warnings.
if [ "${QELGEN_WITH_PACKAGE:-0}" = 1 ]; then packages+=(dpkg-dev file lintian man-db groff-base); fi
# bench/run.sh writes its inputs with numpy; bench/profile.sh samples with perf
# (valgrind's callgrind is its fallback). Not needed by CI.
if [ "${QELGEN_WITH_BENCH:-0}" = 1 ]; then packages+=(linux-perf python3-numpy valgrind); fi
# ThreadSanitizer needs clang's OpenMP runtime: g++'s is not instrumented.
if [ "${QELGEN_WITH_TSAN:-0}" = 1 ]; then packages+=(clang libclang-rt-14-dev libomp-dev); fi
# scripts/tidy.sh: clang-tidy, and clang's omp.h for the sources that use OpenMP.
if [ "${QELGEN_WITH_TIDY:-0}" = 1 ]; then packages+=(clang-tidy libomp-dev); fi

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

# `import qelgen` for /usr/bin/python3: the package of this tree, installed in
# place and offline (no index, no build isolation, nothing to fetch), unless
# that is the one imported already (another checkout's is replaced).
root="$(cd "$(dirname "$0")/.." && pwd)"
imported="$(cd / && /usr/bin/python3 -c "import os, qelgen; print(os.path.realpath(os.path.dirname(qelgen.__file__)))" \
  2>/dev/null || true)"
if [ "$imported" != "$(realpath "$root/python/qelgen")" ]; then
  echo "Installing the Python package qelgen from $root/python"
  $sudo /usr/bin/python3 -m pip install -q --root-user-action=ignore --no-index --no-build-isolation --no-deps \
    --break-system-packages -e "$root/python"
fi
