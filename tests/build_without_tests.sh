#!/bin/sh
# A build with the tests switched off needs no GoogleTest, still makes the
# library and plxm-sim, and installs under DESTDIR.
#   build_without_tests.sh SOURCE_DIR
set -eu
src=$1
work=$(mktemp -d /tmp/plxm-notests-XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake -S "$src" -B "$work/build" -DPLXM_BUILD_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_INSTALL_PREFIX=/usr >"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
cmake --build "$work/build" -j2 >>"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
DESTDIR=$work/dest cmake --install "$work/build" >>"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
for f in include/plxm.h bin/plxm-sim; do
  [ -f "$work/dest/usr/$f" ] || { echo "FAIL: $f missing under DESTDIR"; find "$work/dest"; exit 1; }
done
ls "$work"/dest/usr/lib*/libplxm.so.1 "$work"/dest/usr/lib*/*/libplxm.so.1 2>/dev/null | grep -q . ||
  { echo "FAIL: libplxm.so.1 missing under DESTDIR"; exit 1; }
if grep -q -E '^(GTest_DIR|GTEST_[A-Z_]*):' "$work/build/CMakeCache.txt"; then echo "FAIL: GoogleTest was looked for"; exit 1; fi
echo "built and installed without the tests"
