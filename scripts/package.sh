#!/usr/bin/env bash
# Installation and the Debian package, checked as a user meets them:
#  - one version everywhere: project() in CMakeLists.txt, the usage banner, the
#    manual page, the Python package and the package's changelog;
#  - the manual page: no groff warnings, a whatis entry, and every option of
#    the usage text documented with its default;
#  - cmake --install into a scratch prefix: an example run from DIR/bin/qelgen
#    (the same output file as the build's program), man finds the page, and
#    the installed Python package runs the installed program;
#  - the .deb of cpack: its contents and control fields, an example run from
#    the unpacked tree, the Python package imported from it, apt's simulated
#    install, and lintian with no error or warning.
#
#   scripts/package.sh          (QELGEN_PACKAGE_BUILD: build directory, default build;
#                                QELGEN_JOBS: the build's jobs, default the number of cores)
#
# lintian's remaining notes are informational: hardening-no-bindnow and
# hardening-no-fortify-functions, since the package carries the program of
# the Release build that the tests and the golden results check, built with
# the project's flags rather than Debian's hardening flags.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
build="${QELGEN_PACKAGE_BUILD:-build}"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "package.sh: $*" >&2
  exit 1
}

QELGEN_WITH_PACKAGE=1 bash scripts/setup.sh
# The runs below check the installation, not the threads (their results are
# the same on any number); idle OpenMP threads that spin slow small runs
# down badly on a busy machine.
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
# cpack installs after building every target, so build them all now.
cmake --build "$build" -j"${QELGEN_JOBS:-$(nproc)}" > "$scratch/build.log" || { cat "$scratch/build.log"; fail "build failed"; }

version="$(sed -n 's/^project(qelgen VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || fail "no version in the project() line of CMakeLists.txt"
echo "== version $version"
banner="qelgen $version - scenario generation by the QEL moment-matching heuristic"
changelog_version="$(dpkg-parsechangelog -l packaging/changelog -S Version)"
[ "$changelog_version" = "$version" ] ||
  fail "packaging/changelog starts with version $changelog_version, the project is $version"

# The usage text (exit status 1) with its banner on the second line.
check_banner() {
  local status=0
  "$1" > "$scratch/usage.txt" || status=$?
  [ "$status" = 1 ] || fail "$1 without arguments exited with $status, not 1"
  [ "$(sed -n 2p "$scratch/usage.txt")" = "$banner" ] ||
    fail "$1: banner is '$(sed -n 2p "$scratch/usage.txt")', expected '$banner'"
}

# groff's warnings, the whatis entry and the version of a manual page.
check_man_page() {
  local page="$1" warnings
  warnings="$(MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$page" 2>&1 > /dev/null)"
  # Every warning of groff's, beyond the macro warnings that man asks for.
  warnings+="$(zcat -f "$page" | groff -man -ww -z -Tutf8 2>&1)"
  [ -z "$warnings" ] || fail "man --warnings on $page:"$'\n'"$warnings"
  lexgrog "$page" > /dev/null || fail "lexgrog finds no NAME section in $page"
  zcat -f "$page" | grep -q "^\.TH QELGEN 1 .* \"qelgen $version\"" || fail "$page does not carry version $version"
}

check_banner "$build/qelgen"
check_man_page "$build/man/qelgen.1"

# Every option of the usage text, with its default, in the page's OPTIONS.
groff -man -Tascii -rHY=0 -rLL=4000n "$build/man/qelgen.1" 2> /dev/null | col -bx > "$scratch/page.txt"
/usr/bin/python3 - "$scratch/usage.txt" "$scratch/page.txt" << 'EOF'
import re
import sys

usage = open(sys.argv[1]).read().splitlines()
page = open(sys.argv[2]).read()
section = page.split("\nOPTIONS\n", 1)[1].split("\nFILES\n", 1)[0]
# Entries of the page: "-t trials" at the option indent, then its text.
entries = {
    m.group(1): m.group(2)
    for m in re.finditer(r"^ {7}(-\w(?: \w+)?)(?:\n| {2,})(.*?)(?=^ {7}-\w|\Z)", section, re.M | re.S)
}
faults = []
listed = set()
for line in usage:
    m = re.match(r"^ (-\w)(?: (\w+))? +\.\.\. ", line)
    if not m:
        continue
    heading = m.group(1) + (f" {m.group(2)}" if m.group(2) else "")
    listed.add(heading)
    default = line[64:].strip()  # the right-aligned column of the usage text
    text = " ".join(entries.get(heading, "").split())
    if heading not in entries:
        faults.append(f"{heading}: not in OPTIONS")
    elif default and "default" not in text:
        faults.append(f"{heading}: no default in its entry")
    elif re.fullmatch(r"-?[0-9.]+|\w+\.txt", default) and f"default {default}" not in text:
        faults.append(f"{heading}: the usage text's default {default} is not in its entry")
# Options the usage text does not list, so that its layout stays as it was:
# documented in the page alone.
page_only = {"-b bFile", "-j jFile"}
for heading in sorted(set(entries) - listed - page_only):
    faults.append(f"{heading}: in OPTIONS but not in the usage text")
if not listed:
    faults.append("no options found in the usage text")
if faults:
    sys.exit("manual page against the usage text:\n  " + "\n  ".join(faults))
print(f"== manual page documents the {len(listed)} options of the usage text")
EOF

# An example in a scratch copy, by a given program; prints the output file.
run_example() {
  local program="$1" example="$2" dir="$scratch/run-$3"
  shift 3
  cp -r "$example" "$dir"
  (cd "$dir" && "$program" "$@" -l 0 && cat out_scen.txt)
}

# The Python package of a site directory imports from there, carries the
# version, finds the given program with no qelgen on the PATH, and runs it.
check_python() {
  (cd "$scratch" && env -u QELGEN_BIN PATH="$scratch/no-bin" PYTHONPATH="$1" \
    /usr/bin/python3 - "$1" "$(realpath "$2")" "$version" << 'EOF'
import os
import sys

site, binary, version = sys.argv[1:]
import qelgen

assert os.path.realpath(qelgen.__file__).startswith(os.path.realpath(site)), qelgen.__file__
assert qelgen.__version__ == version, qelgen.__version__
assert qelgen.find_binary() == binary, (qelgen.find_binary(), binary)
result = qelgen.generate([qelgen.Normal(10, 2), qelgen.Moments(0, 1, 0.5, 4)], [[1, 0.3], [0.3, 1]], 40, seed=3)
assert result.scenarios.shape == (40, 2), result.scenarios.shape
EOF
  ) || fail "the Python package in $1"
}

expected="$(run_example "$root/$build/qelgen" examples/mixed expected 100 -r 11)"

echo "== cmake --install into a scratch prefix"
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" > /dev/null
[ "$(PATH="$prefix/bin:$PATH" run_example qelgen "$prefix/share/doc/qelgen/examples/mixed" prefix 100 -r 11)" = "$expected" ] ||
  fail "the installed program's output differs from the build's"
check_banner "$prefix/bin/qelgen"
check_man_page "$prefix/share/man/man1/qelgen.1"
[ "$(MANPATH="$prefix/share/man" man -w qelgen)" = "$prefix/share/man/man1/qelgen.1" ] ||
  fail "man -w qelgen does not find the installed page"
[ -f "$prefix/share/doc/qelgen/README.md" ] || fail "no README in $prefix/share/doc/qelgen"
check_python "$prefix/lib/python3/dist-packages" "$prefix/bin/qelgen"

echo "== cpack -G DEB"
rm -f "$build"/qelgen_*.deb
(cd "$build" && cpack -G DEB > "$scratch/cpack.log") || { cat "$scratch/cpack.log"; fail "cpack failed"; }
deb="$build/qelgen_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $deb"
contents="$(dpkg-deb -c "$deb")"
printf '%s\n' "$contents"
dpkg-deb -f "$deb"
paths="$(awk '{print $6}' <<<"$contents")"
for file in ./usr/bin/qelgen ./usr/share/man/man1/qelgen.1.gz ./usr/share/doc/qelgen/copyright \
  ./usr/share/doc/qelgen/changelog.gz ./usr/share/doc/qelgen/README.md \
  ./usr/share/doc/qelgen/examples/moments/tg_margins.txt ./usr/lib/python3/dist-packages/qelgen/__init__.py; do
  grep -qx "$file" <<<"$paths" || fail "$deb has no $file"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
[ "$(dpkg-deb -f "$deb" Section)" = science ] || fail "package section is not science"
# FIELD lists each given package (a relation's name, with or without a version).
check_relations() {
  local field="$1" listed package
  shift
  listed="$(dpkg-deb -f "$deb" "$field" | tr ',' '\n')"
  for package in "$@"; do
    grep -q "^ *$package\( \|$\)" <<<"$listed" || fail "$field lacks $package"
  done
}
check_relations Depends libgomp1 libstdc++6 libc6 python3 python3-numpy
check_relations Recommends python3-scipy python3-matplotlib python3-statsmodels python3-pandas

# apt would install it: every dependency is known (and here installed).
apt-get install -s "$(realpath "$deb")" > "$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log"; fail "apt-get install -s $deb"; }

echo "== the unpacked package"
unpacked="$scratch/root"
dpkg-deb -x "$deb" "$unpacked"
[ "$(run_example "$unpacked/usr/bin/qelgen" "$unpacked/usr/share/doc/qelgen/examples/mixed" unpacked 100 -r 11)" = "$expected" ] ||
  fail "the packaged program's output differs from the build's"
readelf -S "$unpacked/usr/bin/qelgen" | grep -q '\.symtab' && fail "the packaged program is not stripped"
check_banner "$unpacked/usr/bin/qelgen"
check_man_page "$unpacked/usr/share/man/man1/qelgen.1.gz"
check_python "$unpacked/usr/lib/python3/dist-packages" "$unpacked/usr/bin/qelgen"

echo "== lintian"
lintian --display-info --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2)
echo "== package and installation checks passed: $deb"
