#!/bin/sh
# Builds the libFuzzer targets of tests/fuzz with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a given time over a working
# corpus that starts from its seeds in tests/fuzz/corpus/<name>/ (the seeds
# themselves are only read). A target that crashes, leaks or fails one of its
# checks fails the run; its input is kept in <build>/fuzz-artifacts/.
#
# Usage: scripts/fuzz.sh [BUILD_DIR [SECONDS_PER_TARGET]]   (build-fuzz, 30)
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build-fuzz}
SECONDS_EACH=${2:-30}
scripts/install-deps.sh clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLXM_FUZZ=ON \
  -DPLXM_BUILD_TESTS=OFF -DPLXM_SANITIZE=address,undefined >/dev/null
cmake --build "$BUILD" -j"$(nproc 2>/dev/null || echo 2)" --target fuzz_targets >/dev/null

mkdir -p "$BUILD/fuzz-artifacts" "$BUILD/fuzz-logs"
failed=0
printf '%-22s %12s %8s  %s\n' target executions corpus result
for src in tests/fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  short=${name#fuzz_}
  work="$BUILD/fuzz-corpus/$short"
  log="$BUILD/fuzz-logs/$short.log"
  mkdir -p "$work"
  seeds=""
  [ -d "tests/fuzz/corpus/$short" ] && seeds="tests/fuzz/corpus/$short"
  result=ok
  # shellcheck disable=SC2086
  if ! "$BUILD/fuzz/$name" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
      -artifact_prefix="$BUILD/fuzz-artifacts/$short-" "$work" $seeds >"$log" 2>&1; then
    result="FAILED (see $log)"
    failed=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  corpus=$(find "$work" -type f | wc -l)
  printf '%-22s %12s %8s  %s\n' "$name" "${execs:-?}" "$corpus" "$result"
  if [ "$result" != ok ]; then
    grep -E 'ERROR|check failed|runtime error|SUMMARY' "$log" | head -n 10 || true
  fi
done
exit $failed
