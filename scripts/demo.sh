#!/bin/sh
# make demo: the scanner simulator offers a scanner on COM7 of a private port
# directory; the example application (examples/demo.c) opens it, prints the
# scanner's version and each barcode it sends, and closes; then the README's
# first example is built and run the same way, with its COM number as its
# argument.
#
#   demo.sh BUILD             the demo
#   demo.sh BUILD --sim DIR   the demo's simulator alone, on DIR/COM7 until
#                             Ctrl-C (make sim), for trying plxm and the
#                             examples of the README and the manuals in
#                             another shell with PLXM_COM_DIR=DIR
set -eu
build=${1:-build}
src=$(cd "$(dirname "$0")/.." && pwd)

# The demo's simulator on COM7 of the directory $1, with the options after it:
# the version "PLXM-SIM 1.0", and the barcodes 40063813331, 40063813332, ...
# every 500 ms while a program has the port open.
demo_sim() {
  d=$1
  shift
  exec "$build/plxm-sim" --com-dir "$d" --com 7 --scanner-version "PLXM-SIM 1.0" \
    --barcode "4006381333%d" --every 500 "$@"
}

if [ "${2:-}" = "--sim" ]; then
  dir=${3:?demo.sh BUILD --sim DIR}
  bin=$(cd "$build" && pwd)
  echo "the simulated scanner of make demo on COM7 of $dir, until Ctrl-C; in another shell:"
  echo "    export PLXM_COM_DIR=$dir PATH=$bin:\$PATH"
  echo "    plxm --port 7 info"
  demo_sim "$dir"
fi

dir=$(mktemp -d)
sim=""
cleanup() { if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; fi; rm -rf "$dir"; }
trap cleanup EXIT INT TERM
(demo_sim "$dir" --quiet >"$dir/sim.log" 2>&1) &
sim=$!
for _ in 1 2 3 4 5 6 7 8 9 10; do [ -e "$dir/COM7" ] && break; sleep 0.2; done
echo "simulated scanner on COM7 -> $(readlink "$dir/COM7")"
PLXM_COM_DIR=$dir "$build/plxm-demo" 7 4

echo
echo "the README's first example, built as app and run as ./app 7 (5 s):"
awk '/^```c$/ {on = 1; next} on && /^```$/ {exit} on {print}' "$src/README.md" >"$dir/app.c"
${CC:-cc} -I"$src/include" "$dir/app.c" -L"$build" -lplxm -Wl,-rpath,"$(cd "$build" && pwd)" -o "$dir/app"
PLXM_COM_DIR=$dir "$dir/app" 7

bin=$(cd "$build" && pwd)
echo
echo "make sim runs this simulator on its own, on COM7 of $bin/com; then, in another shell,"
echo "plxm and the examples of the README and the manuals run with"
echo "    export PLXM_COM_DIR=$bin/com PATH=$bin:\$PATH"
