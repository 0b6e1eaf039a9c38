#!/bin/bash
# Installs the build into a temporary prefix and checks what lands there, then
# builds one C program with pkg-config and one CMake project with
# find_package(plxm) against it, and runs both against the installed
# simulator.
#   install_consumers.sh BUILD_DIR SOURCE_DIR CC [SANITIZERS]
set -euo pipefail
build=$1 src=$2 cc=$3 sanitize=${4:-}
work=$(mktemp -d /tmp/plxm-install-XXXXXX)
sim=""
cleanup() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

flags=""
if [ -n "$sanitize" ]; then flags="-fsanitize=$sanitize"; fi

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

# What an install gives.
lib=$prefix/lib
version=$(sed -n 's/^#define PLXM_VERSION_STRING "\(.*\)"/\1/p' "$src/include/plxm.h")
for f in "lib/libplxm.so.$version" include/plxm.h lib/pkgconfig/plxm.pc lib/cmake/plxm/plxmConfig.cmake \
  lib/cmake/plxm/plxmConfigVersion.cmake lib/cmake/plxm/plxmTargets.cmake bin/plxm bin/plxm-sim share/plxm/plxm.ini \
  share/man/man1/plxm.1 share/man/man1/plxm-sim.1 share/bash-completion/completions/plxm lib/udev/rules.d/60-plxm.rules; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
[ "$(readlink "$lib/libplxm.so.1")" = "libplxm.so.$version" ] || fail "libplxm.so.1 does not link to libplxm.so.$version"
[ "$(readlink "$lib/libplxm.so")" = "libplxm.so.1" ] || fail "libplxm.so does not link to libplxm.so.1"
# (Listings are taken whole before grep looks at them: a grep -q that stops
# early would end a writer still writing with SIGPIPE, and pipefail would
# count that as a failure.)
dynamic=$(readelf -d "$lib/libplxm.so.$version")
grep -q 'SONAME.*\[libplxm.so.1\]' <<<"$dynamic" || fail "SONAME is not libplxm.so.1"
grep -q 'TAG+="uaccess"' "$prefix/lib/udev/rules.d/60-plxm.rules" || fail "udev rules give no uaccess"
# The installed completion registers itself for plxm.
completion=$(bash -c "source '$prefix/share/bash-completion/completions/plxm' && complete -p plxm") ||
  fail "the installed bash completion does not load"
grep -q -- '-F _plxm plxm$' <<<"$completion" || fail "the installed bash completion registers: $completion"

# The simulated scanner on COM5 of a private port directory.
export PLXM_COM_DIR=$work/com
mkdir -p "$PLXM_COM_DIR"
"$prefix/bin/plxm-sim" --com-dir "$PLXM_COM_DIR" --com 5 --scanner-version "INSTALLED-SIM 2.0" --quiet >"$work/sim.log" 2>&1 &
sim=$!
for _ in $(seq 50); do [ -e "$PLXM_COM_DIR/COM5" ] && break; sleep 0.1; done
[ -e "$PLXM_COM_DIR/COM5" ] || fail "the installed plxm-sim offers no COM5: $(cat "$work/sim.log")"

expect="library $version (header $version) scanner INSTALLED-SIM 2.0"

# The installed tool finds the installed library by itself.
out=$(env -u LD_LIBRARY_PATH "$prefix/bin/plxm" --port 5 info) || fail "installed plxm info: $out"
echo "$out" | grep -q "^scanner      INSTALLED-SIM 2.0$" || fail "installed plxm info printed: $out"
needed=$(ldd "$prefix/bin/plxm")
grep -qF "libplxm.so.1 => $prefix/bin/../lib/libplxm.so.1" <<<"$needed" || fail "installed plxm does not use $lib"

# pkg-config
export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion plxm)" = "$version" ] || fail "pkg-config reports $(pkg-config --modversion plxm)"
# shellcheck disable=SC2046,SC2086
"$cc" $flags -Wall -Wextra -Werror "$src/tests/consumer/consumer.c" $(pkg-config --cflags --libs plxm) \
  -o "$work/c_consumer"
out=$(LD_LIBRARY_PATH=$lib "$work/c_consumer" 5) || fail "pkg-config consumer: $out"
echo "$out" | grep -qxF "$expect" || fail "pkg-config consumer printed: $out"
echo "pkg-config consumer: $out" | head -1

# find_package(plxm)
cmake -S "$src/tests/consumer" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "configure"; }
cmake --build "$work/cmake-consumer" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "build"; }
out=$("$work/cmake-consumer/cmake_consumer" 5) || fail "CMake consumer: $out"
echo "$out" | grep -qxF "$expect" || fail "CMake consumer printed: $out"
echo "CMake consumer: $out" | head -1
echo "installed into a temporary prefix; both consumers ran"
