#!/bin/sh
# Runs the example application against the scanner simulator: the simulator
# offers a scanner on COM7 of a private port directory and sends a few
# barcodes; the application opens it, prints the version and the barcodes.
set -eu
build=${1:-build}
dir=$(mktemp -d)
trap 'kill $sim 2>/dev/null || true; rm -rf "$dir"' EXIT INT TERM
"$build/plxm-sim" --com-dir "$dir" --com 7 --delay 1500 --every 400 --count 5 \
  --barcode 4006381333931 --barcode "PLXM demo" --barcode 9780201379624 >"$dir/sim.log" 2>&1 &
sim=$!
for _ in 1 2 3 4 5 6 7 8 9 10; do [ -e "$dir/COM7" ] && break; sleep 0.2; done
echo "simulated scanner on COM7 ($(readlink "$dir/COM7"))"
PLXM_COM_DIR=$dir "$build/plxm-demo" 7 5
