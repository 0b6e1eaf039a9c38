#!/bin/bash
# Builds the dependencies of the Windows DLL and its suites as static
# libraries for i686 mingw-w64 (-posix), into OUT (default build-win/deps):
#
#   OUT/include/ini.h              inih r55             (OUT/lib/libinih.a)
#   OUT/include/hidapi/hidapi.h    hidapi 0.13.1, its Windows backend
#                                                       (OUT/lib/libhidapi.a)
#   OUT/include/gtest/             GoogleTest, from Debian's /usr/src/googletest
#                                                       (OUT/lib/libgtest.a, libgtest_main.a)
#   OUT/include/stb -> /usr/include/stb   stb_image from Debian's libstb-dev
#
# inih and hidapi have no Windows packages here: they are built from the
# unmodified upstream archives in the shared third-party directory
# ($PLXM_THIRD_PARTY, else ../shared/third_party beside the repository, else
# /work/shared/third_party), checked against their sha256 sums. Nothing of
# them is copied into the repository. A second run with the same inputs does
# nothing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
out=${1:-$repo/build-win/deps}
mkdir -p "$out"
out=$(cd "$out" && pwd)

CC=i686-w64-mingw32-gcc-posix
CXX=i686-w64-mingw32-g++-posix
AR=i686-w64-mingw32-ar
OBJCOPY=i686-w64-mingw32-objcopy
for tool in $CC $CXX $AR $OBJCOPY; do
  command -v "$tool" >/dev/null || { echo "build-deps: $tool is missing (scripts/windows/install-deps.sh)"; exit 1; }
done

third_party=""
for d in "${PLXM_THIRD_PARTY:-}" "$repo/../shared/third_party" /work/shared/third_party; do
  if [ -n "$d" ] && [ -f "$d/inih-r55.tar.gz" ]; then third_party=$(cd "$d" && pwd); break; fi
done
[ -n "$third_party" ] || { echo "build-deps: no third-party directory with inih-r55.tar.gz (set PLXM_THIRD_PARTY)"; exit 1; }

gtest_src=/usr/src/googletest/googletest
[ -f "$gtest_src/src/gtest-all.cc" ] || { echo "build-deps: $gtest_src is missing (package googletest)"; exit 1; }
[ -f /usr/include/stb/stb_image.h ] || { echo "build-deps: /usr/include/stb/stb_image.h is missing (package libstb-dev)"; exit 1; }

inih=inih-r55.tar.gz
hidapi=hidapi-0.13.1.tar.gz
patch_file=$here/patches/hidapi-0.13.1-optional-interface-property.patch
(
  cd "$third_party"
  sha256sum --quiet -c - <<EOF
3138194c50e7b10fa9470cbd97a7c308e5d7353460c67a58ccc0eae8c5c78a08  $inih
0c3e2db51b138f3e7f6dff5fe7e9580fe0fee15a39539bc88a21ff70201750aa  $hidapi
EOF
)

stamp=$out/.built
inputs=$(cat "$0" "$patch_file" "$third_party/$inih" "$third_party/$hidapi" "$gtest_src/src/gtest-all.cc" | sha256sum | cut -c1-16)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$inputs $($CXX -dumpversion)" ]; then
  exit 0
fi
echo "build-deps: building inih, hidapi and GoogleTest for i686 mingw-w64 in $out"
rm -rf "$out/src" "$out/include" "$out/lib" "$out/obj"
mkdir -p "$out/src" "$out/include/hidapi" "$out/lib" "$out/obj"
tar -xzf "$third_party/$inih" -C "$out/src"
tar -xzf "$third_party/$hidapi" -C "$out/src"

# inih with its default options, which are the ones the library relies on:
# lines of up to 199 characters (a longer one is read as several lines),
# multi-line values, inline ";" comments, a UTF-8 BOM skipped, parsing on
# after an error. Version 55 exactly: later releases skip the rest of an
# over-long line instead.
src=$out/src/inih-r55
$CC -O2 -c "$src/ini.c" -o "$out/obj/ini.o"
$AR rcs "$out/lib/libinih.a" "$out/obj/ini.o"
cp "$src/ini.h" "$out/include/"

# hidapi's Windows backend. Build-time patch: hid_init looks up
# CM_Get_Device_Interface_PropertyW in cfgmgr32.dll and fails as a whole when
# it is missing, which it is in Wine 8, so that no HID device could ever be
# enumerated there. The patch makes that one lookup optional; without the
# function hidapi only leaves a device's bus type unknown (and cannot give
# its container id), neither of which the library uses.
src=$out/src/hidapi-0.13.1
patch -s -d "$src" -p1 <"$patch_file"
$CC -O2 -I"$src/hidapi" -I"$src/windows" -c "$src/windows/hid.c" -o "$out/obj/hid.o"
# hidapi marks its functions for export from a DLL of its own (the object's
# .drectve section holds "-export:" directives and nothing else); linked into
# plxm.dll they would be exported from it. The marks are taken out.
$OBJCOPY --remove-section .drectve "$out/obj/hid.o"
$AR rcs "$out/lib/libhidapi.a" "$out/obj/hid.o"
cp "$src/hidapi/hidapi.h" "$src/windows/hidapi_winapi.h" "$out/include/hidapi/"

# GoogleTest, as Debian ships its source.
$CXX -O2 -std=c++17 -I"$gtest_src/include" -I"$gtest_src" -c "$gtest_src/src/gtest-all.cc" -o "$out/obj/gtest-all.o"
$CXX -O2 -std=c++17 -I"$gtest_src/include" -c "$gtest_src/src/gtest_main.cc" -o "$out/obj/gtest_main.o"
$AR rcs "$out/lib/libgtest.a" "$out/obj/gtest-all.o"
$AR rcs "$out/lib/libgtest_main.a" "$out/obj/gtest_main.o"
cp -r "$gtest_src/include/gtest" "$out/include/"

# stb_image is a single header; the DLL compiles it in from libstb-dev.
ln -sfn /usr/include/stb "$out/include/stb"

rm -rf "$out/obj"
echo "$inputs $($CXX -dumpversion)" >"$stamp"
