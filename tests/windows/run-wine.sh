#!/bin/bash
# Runs one Windows program of the suites in the private 32-bit Wine session
# that wine-prefix.sh prepared in $PLXM_WINE_DIR:
#
#   run-wine.sh [--gtest] [--sim] [--private DLL] PROGRAM [ARGS...]
#
#   --gtest        a GoogleTest program: its XML report is its result
#   --sim          a native simulator (plxm-sim, $PLXM_NATIVE_SIM) offers the
#                  scanner on COM5 for the run; the program finds its control
#                  channel in PLXM_SIM_CONTROL (a TCP port) and the COM number
#                  in PLXM_SIM_COM
#   --private DLL  the program runs from a fresh directory holding copies of
#                  itself and of DLL, so that it loads that copy (and its own
#                  plxm.ini beside it)
#
# Each run gets a fresh directory; the program finds it in PLXM_TEST_DIR and
# must leave its result in the file PLXM_TEST_RESULT (both as Windows paths).
# A run fails unless the program exits with 0 AND left a result that counts
# at least one test: a program that never ran (wine64 without wine32 reports
# success for a 32-bit program it did not start) cannot pass.
set -uo pipefail

W=${PLXM_WINE_DIR:?PLXM_WINE_DIR names the directory of the Wine session}
gtest=0 sim=0 dll=""
while [ $# -gt 0 ]; do
  case $1 in
  --gtest) gtest=1; shift ;;
  --sim) sim=1; shift ;;
  --private) dll=$2; shift 2 ;;
  *) break ;;
  esac
done
program=${1:?usage: run-wine.sh [--gtest] [--sim] [--private DLL] PROGRAM [ARGS...]}
shift
program=$(readlink -f "$program")

[ -f "$W/display" ] || { echo "run-wine: no Wine session in $W (wine-prefix.sh setup)"; exit 1; }
export WINEARCH=win32 WINEPREFIX=$W/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
DISPLAY=$(cat "$W/display")
export DISPLAY

run=$(mktemp -d "$W/runs/$(basename "$program" .exe).XXXXXX")
result=$run/result
export PLXM_TEST_DIR="Z:$run" PLXM_TEST_RESULT="Z:$result"
if [ -n "$dll" ]; then
  cp "$program" "$dll" "$run/"
  program=$run/$(basename "$program")
fi

sim_pid=""
finish() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  return 0
}
trap finish EXIT

if [ $sim = 1 ]; then
  "${PLXM_NATIVE_SIM:?PLXM_NATIVE_SIM names the native plxm-sim}" --com-dir "$W/com" --com 5 --control 0 \
    >"$run/sim.log" 2>&1 &
  sim_pid=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^plxm-sim: control on 127.0.0.1:\([0-9]*\)$/\1/p' "$run/sim.log")
    [ -n "$port" ] && break
    kill -0 $sim_pid 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "run-wine: the simulator did not start:"; cat "$run/sim.log"; exit 1; }
  export PLXM_SIM_CONTROL=$port PLXM_SIM_COM=5
fi

args=("$@")
[ $gtest = 1 ] && args+=("--gtest_output=xml:Z:$result")
(cd "$run" && wine "$program" "${args[@]}" </dev/null)
rc=$?

if [ ! -s "$result" ]; then
  echo "run-wine: FAIL: $(basename "$program") left no result (exit code $rc): it did not run under 32-bit Wine"
  exit 1
fi
if [ $gtest = 1 ]; then
  tests=$(grep -o '<testsuites [^>]*' "$result" | sed -n 's/.* tests="\([0-9]*\)".*/\1/p')
  if [ -z "$tests" ] || [ "$tests" -eq 0 ]; then
    echo "run-wine: FAIL: $(basename "$program") ran no test"
    exit 1
  fi
else
  cat "$result"
fi
[ $rc = 0 ] || { echo "run-wine: FAIL: $(basename "$program") exited with $rc"; exit 1; }
rm -rf "$run"
exit 0
