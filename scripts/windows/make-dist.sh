#!/bin/bash
# The Windows package: plxm-<version>-win32.zip, and its debug information
# apart in plxm-<version>-win32-debug.zip, from a finished cross build.
#
#   scripts/windows/make-dist.sh BUILD_DIR OUT_DIR
#
# BUILD_DIR is the cross build (make windows: build-win), OUT_DIR where the
# two archives go. The package holds plxm.dll, plxm.lib, libplxm.dll.a,
# plxm.def, plxm.h, plxm.exe (stripped), the Windows sample plxm.ini,
# LICENSE and README-windows.txt (these three with CR LF line ends, for any
# Windows editor), and bindings/dotnet/ when the repository has it. Every
# file carries the time of the last commit, so that the same sources give
# the same archive.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: make-dist.sh BUILD_DIR OUT_DIR}" && pwd)
out=${2:?usage: make-dist.sh BUILD_DIR OUT_DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)

version=$(sed -n 's/^#define PLXM_VERSION_STRING "\(.*\)"/\1/p' "$repo/include/plxm.h")
[ -n "$version" ] || { echo "make-dist: no PLXM_VERSION_STRING in include/plxm.h"; exit 1; }
name=plxm-$version-win32
for f in plxm.dll plxm.dll.debug plxm.lib libplxm.dll.a plxm.exe; do
  [ -f "$build/$f" ] || { echo "make-dist: $build/$f is missing (make windows)"; exit 1; }
done
command -v zip >/dev/null || { echo "make-dist: zip is missing (scripts/windows/install-deps.sh)"; exit 1; }

stage=$(mktemp -d "$out/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
pkg=$stage/$name
mkdir -p "$pkg"
crlf() { sed 's/\r$//; s/$/\r/' "$1" >"$2"; }

cp "$build/plxm.dll" "$build/plxm.lib" "$build/libplxm.dll.a" "$pkg/"
cp "$repo/src/plxm.def" "$repo/include/plxm.h" "$pkg/"
i686-w64-mingw32-strip -o "$pkg/plxm.exe" "$build/plxm.exe"
crlf "$repo/packaging/windows/plxm.ini" "$pkg/plxm.ini"
crlf "$repo/LICENSE" "$pkg/LICENSE"
sed "s/@VERSION@/$version/g" "$repo/packaging/windows/README-windows.txt" >"$stage/readme"
crlf "$stage/readme" "$pkg/README-windows.txt"
rm "$stage/readme"
if [ -d "$repo/bindings/dotnet" ]; then
  mkdir -p "$pkg/bindings"
  if git -C "$repo" ls-files --error-unmatch bindings/dotnet >/dev/null 2>&1; then
    # What the repository holds, not what a build left there.
    (cd "$repo" && git ls-files -z bindings/dotnet | xargs -0 cp --parents -t "$pkg")
  else
    cp -r "$repo/bindings/dotnet" "$pkg/bindings/"
  fi
fi
mkdir -p "$stage/debug/$name"
cp "$build/plxm.dll.debug" "$stage/debug/$name/"

stamp=$(git -C "$repo" log -1 --format=%cI 2>/dev/null || date -u +%Y-%m-%dT%H:%M:%SZ)
find "$stage" -exec touch -h -d "$stamp" {} +
rm -f "$out/$name.zip" "$out/$name-debug.zip"
(cd "$stage" && find "$name" | LC_ALL=C sort | TZ=UTC zip -X -q -@ "$out/$name.zip")
(cd "$stage/debug" && find "$name" | LC_ALL=C sort | TZ=UTC zip -X -q -@ "$out/$name-debug.zip")
echo "$out/$name.zip"
echo "$out/$name-debug.zip"
