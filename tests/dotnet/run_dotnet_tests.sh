#!/bin/sh
# The .NET binding under Mono: compiles bindings/dotnet/Plxm.cs with mcs
# (C# 5, every warning an error) into Plxm.Net.dll, the test program
# PlxmTests.cs and the C# examples of bindings/dotnet/README.md against it,
# then runs the program with a private copy of the
# library beside the assembly (found through Plxm.Net.dll.config), and the
# simulator on a port directory of its own.
#
#   run_dotnet_tests.sh SOURCE_DIR LIBPLXM PLXM_SIM WORK_DIR
#
# PLXM_MONO_PRELOAD, when set, is preloaded into Mono (a sanitizer's run
# time for a library built with it). Needs mono-mcs and mono-runtime (scripts/install-deps.sh installs them);
# without them the test fails, unless PLXM_SKIP_DOTNET=1 is set, which skips
# it (exit 77, with PLXM_SKIP_DOTNET_WHY as the reason when it is set).
set -eu
abs() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
src=$(abs "$1") lib=$(abs "$2") sim=$(abs "$3") work=$(abs "$4")

if [ "${PLXM_SKIP_DOTNET:-0}" = 1 ]; then
  echo "dotnet: skipped (PLXM_SKIP_DOTNET=1): ${PLXM_SKIP_DOTNET_WHY:-unset it to test the .NET binding under Mono}"
  exit 77
fi
for tool in mcs mono; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "dotnet: $tool is missing: install mono-mcs and mono-runtime (scripts/install-deps.sh does)," \
      "or set PLXM_SKIP_DOTNET=1 to skip this test"
    exit 1
  }
done

rm -rf "$work"
mkdir -p "$work/com" "$work/scratch"
cp "$lib" "$work/libplxm.so.1"
cp "$src/bindings/dotnet/Plxm.Net.dll.config" "$work/"
mcs -langversion:5 -target:library -warn:4 -warnaserror+ -debug -out:"$work/Plxm.Net.dll" \
  "$src/bindings/dotnet/Plxm.cs"
mcs -warn:4 -warnaserror+ -debug -r:"$work/Plxm.Net.dll" -out:"$work/PlxmTests.exe" "$src/tests/dotnet/PlxmTests.cs"
# The C# examples of the binding's README compile as they stand.
awk -v out="$work/example" '/^```csharp$/ {on = 1; n++; next} on && /^```$/ {on = 0; next}
  on {print > (out "." n ".cs")}' "$src/bindings/dotnet/README.md"
examples=0
for example in "$work"/example.*.cs; do
  [ -s "$example" ] || continue
  mcs -warn:4 -warnaserror+ -r:"$work/Plxm.Net.dll" -out:"${example%.cs}.exe" "$example"
  examples=$((examples + 1))
done
[ "$examples" -gt 0 ] || { echo "dotnet: no C# example in bindings/dotnet/README.md"; exit 1; }

# Calls and main events (level 3) into a log file in the scratch directory.
printf '[LOG]\nlevel=3\nout=2\n' >"$work/scratch/log.ini"
version=$(sed -n 's/^#define PLXM_VERSION_STRING "\(.*\)"/\1/p' "$src/include/plxm.h")
unset PLXM_LOG_LEVEL
cd "$work"
if [ -n "${PLXM_MONO_PRELOAD:-}" ]; then
  export LD_PRELOAD=$PLXM_MONO_PRELOAD
fi
PLXM_SIM=$sim PLXM_COM_DIR=$work/com PLXM_TEST_WORK=$work/scratch PLXM_INI=$work/scratch/log.ini \
  PLXM_EXPECT_VERSION=$version PLXM_DEF=$src/src/plxm.def PLXM_MONO=$(command -v mono) \
  exec mono --debug "$work/PlxmTests.exe"
