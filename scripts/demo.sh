#!/bin/sh
# Runs the example application against the scanner simulator: the simulator
# offers a scanner on COM7 of a private port directory and, once the library
# has opened it, sends five barcodes; the application prints the scanner's
# version and each barcode, then closes.
set -eu
build=${1:-build}
dir=$(mktemp -d)
sim=""
cleanup() { if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; fi; rm -rf "$dir"; }
trap cleanup EXIT INT TERM
"$build/plxm-sim" --com-dir "$dir" --com 7 --scanner-version "PLXM-SIM 1.0" \
  --barcode "4006381333%d" --every 500 --count 5 --quiet >"$dir/sim.log" 2>&1 &
sim=$!
for _ in 1 2 3 4 5 6 7 8 9 10; do [ -e "$dir/COM7" ] && break; sleep 0.2; done
echo "simulated scanner on COM7 -> $(readlink "$dir/COM7")"
PLXM_COM_DIR=$dir "$build/plxm-demo" 7 4
