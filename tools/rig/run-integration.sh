#!/bin/bash
# run-integration.sh - the integration suite on a real Linux USB stack.
#
# Builds libplxm.so and the internal archive (build directory build-rig, tests
# of the main tree off), builds the suite of tests/integration against them,
# and boots the USB rig (tools/rig/run-rig.sh: a qemu guest whose kernel serves
# a CDC ACM gadget 0525:A4A7 and a HID gadget 0525:A4AC on dummy_hcd). In the
# guest, tests/integration/run-guest.sh runs the suite with the scanner
# simulator on the gadget side and the library on the host side. One boot.
#
# Prints every result line, then the failing ones again, then a closing line
# "N passed, M failed" (the rig's own checks and every test case). Exit status
# 0 when nothing failed.
#
# Usage (as root on Debian; installs what is missing, downloads the guest
# kernel package once into $RIG_DIR/dl):
#   tools/rig/run-integration.sh
# Environment:
#   PLXM_RIG_BUILD=<repo>/build-rig  build directory of the library
#   PLXM_IT_FILTER=                  gtest filter for the suite (all by default)
#   PLXM_RIG_SANITIZE=               e.g. address,undefined or thread: library
#                                    and suite built with those sanitizers
#                                    (use another PLXM_RIG_BUILD for it)
#   RIG_NO_INSTALL=1                 install nothing (packages already there)
#   RIG_DIR, RIG_ACCEL, RIG_TIMEOUT, ...  passed on to run-rig.sh (see there)
# Afterwards: $RIG_DIR/logs/console.log (whole guest console),
# $RIG_DIR/share/logs/<test>/ (the library's log files of each test),
# $RIG_DIR/share/dmesg.txt.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${PLXM_RIG_BUILD:-$ROOT/build-rig}
export RIG_DIR=${RIG_DIR:-/tmp/plxm-rig}
T0=$(date +%s)
say() { echo "run-integration: $*" >&2; }

[ -n "${RIG_NO_INSTALL:-}" ] || "$ROOT/scripts/install-deps.sh"

say "building the library in $BUILD"
SAN=${PLXM_RIG_SANITIZE:-}
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLXM_BUILD_TESTS=OFF -DPLXM_SANITIZE="$SAN" >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target plxm plxm_core >"$BUILD/rig-build.log" 2>&1 ||
	{ tail -40 "$BUILD/rig-build.log"; exit 1; }
cmake -S "$ROOT/tests/integration" -B "$BUILD/integration" -DPLXM_BUILD_DIR="$BUILD" -DPLXM_SANITIZE="$SAN" >/dev/null
cmake --build "$BUILD/integration" -j"$(nproc)" >>"$BUILD/rig-build.log" 2>&1 ||
	{ tail -40 "$BUILD/rig-build.log"; exit 1; }

PAYLOAD=$RIG_DIR/payload
rm -rf "$PAYLOAD"
mkdir -p "$PAYLOAD/bin" "$PAYLOAD/lib"
cp "$BUILD/integration/plxm_usb_integration" "$BUILD/integration/plxm_usb_known_ports" "$PAYLOAD/bin/"
cp -L "$BUILD/libplxm.so.1" "$PAYLOAD/lib/"
cp "$ROOT/tests/integration/run-guest.sh" "$PAYLOAD/run.sh"
[ -z "${PLXM_IT_FILTER:-}" ] || sed -i "2i export PLXM_IT_FILTER='$PLXM_IT_FILTER'" "$PAYLOAD/run.sh"
T_BUILT=$(date +%s)
say "built in $((T_BUILT - T0)) s; booting the rig"

mkdir -p "$RIG_DIR/logs"
OUT=$RIG_DIR/logs/integration.txt
rc=0
RIG_PAYLOAD=$PAYLOAD "$ROOT/tools/rig/run-rig.sh" 2>&1 | tee "$OUT" || rc=$?

result=$(sed -n 's/^RIG: RESULT \([0-9]*\) passed, \([0-9]*\) failed.*/\1 \2/p' "$OUT" | tail -1)
npass=${result% *}
nfail=${result#* }
if [ -z "$result" ]; then
	npass=0
	nfail=1
	say "the guest gave no result (see $RIG_DIR/logs/console.log)"
fi
if [ "$nfail" != 0 ]; then
	echo "failed:"
	grep '^RIG: FAIL' "$OUT" | sed 's/^RIG: FAIL /  /' || true
fi
say "rig and suite took $(($(date +%s) - T_BUILT)) s (all: $(($(date +%s) - T0)) s)"
echo "$npass passed, $nfail failed"
[ "$nfail" = 0 ] && [ "$npass" -gt 0 ] && [ "$rc" = 0 ]
