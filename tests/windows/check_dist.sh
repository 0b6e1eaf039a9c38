#!/bin/bash
# The Windows package as make windows-dist makes it: exactly the files it
# should hold (bindings/dotnet/ when the repository has it), text files with
# CR LF, the DLL in it the stripped one with its debug file apart, and the
# command-line tool from the unpacked package runs under 32-bit Wine
# (plxm.exe --help, plxm.exe list, which finds the simulator's COM5).
#
#   check_dist.sh BUILD_DIR      (in the Wine session of wine-prefix.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: check_dist.sh BUILD_DIR}" && pwd)
W=${PLXM_WINE_DIR:?PLXM_WINE_DIR names the directory of the Wine session}
export WINEARCH=win32 WINEPREFIX=$W/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
DISPLAY=$(cat "$W/display")
export DISPLAY
fail() { echo "check_dist: FAIL: $*"; exit 1; }

out=$(mktemp -d "$W/runs/dist.XXXXXX")
"$repo/scripts/windows/make-dist.sh" "$build" "$out" >/dev/null
version=$(sed -n 's/^#define PLXM_VERSION_STRING "\(.*\)"/\1/p' "$repo/include/plxm.h")
name=plxm-$version-win32
[ -f "$out/$name.zip" ] || fail "no $name.zip"
[ -f "$out/$name-debug.zip" ] || fail "no $name-debug.zip"

listed=$(unzip -Z1 "$out/$name.zip" | grep -v '/$' | sort)
expected=$(printf '%s\n' LICENSE README-windows.txt libplxm.dll.a plxm.def plxm.dll plxm.exe plxm.h plxm.ini plxm.lib |
  sed "s|^|$name/|")
if [ -d "$repo/bindings/dotnet" ]; then
  files=$(cd "$repo" && git ls-files bindings/dotnet 2>/dev/null || true)
  [ -n "$files" ] || files=$(cd "$repo" && find bindings/dotnet -type f)
  expected=$(printf '%s\n%s\n' "$expected" "$(echo "$files" | sed "s|^|$name/|")")
fi
expected=$(echo "$expected" | sort)
[ "$listed" = "$expected" ] || { diff <(echo "$expected") <(echo "$listed") || true; fail "the package's files differ"; }
[ "$(unzip -Z1 "$out/$name-debug.zip" | grep -v '/$')" = "$name/plxm.dll.debug" ] || fail "the debug package"

(cd "$out" && unzip -q "$name.zip")
pkg=$out/$name
for f in LICENSE README-windows.txt plxm.ini; do
  lines=$(wc -l <"$pkg/$f")
  crlf=$(grep -c $'\r$' "$pkg/$f" || true)
  [ "$lines" -gt 0 ] && [ "$crlf" = "$lines" ] || fail "$f: $crlf of $lines lines end in CR LF"
done
grep -q '@VERSION@' "$pkg/README-windows.txt" && fail "README-windows.txt keeps @VERSION@"
grep -q "plxm $version for 32-bit Windows" "$pkg/README-windows.txt" || fail "README-windows.txt names no version"
grep -qiE '/var/log|libplxm\.so|/dev/' "$pkg/plxm.ini" && fail "the sample plxm.ini names Linux paths"
cmp -s "$pkg/plxm.dll" "$build/plxm.dll" || fail "the package's plxm.dll is not the built one"
i686-w64-mingw32-objdump -h "$pkg/plxm.dll" | grep -q ' \.debug_' && fail "the package's plxm.dll carries debug sections"
i686-w64-mingw32-objdump -h "$pkg/plxm.exe" | grep -q ' \.debug_' && fail "plxm.exe carries debug sections"

cd "$pkg"
help=$(wine plxm.exe --help </dev/null 2>&1) || fail "plxm.exe --help exited with $?: $help"
echo "$help" | grep -q '^usage: plxm' || fail "plxm.exe --help printed: $help"
list=$(wine plxm.exe list </dev/null 2>&1) || fail "plxm.exe list exited with $?: $list"
echo "$list" | grep -q '^COM5 ' || fail "plxm.exe list printed: $list"
echo "$name.zip: $(echo "$listed" | wc -l) files; plxm.exe --help and list run:"
echo "$list"
rm -rf "$out"
