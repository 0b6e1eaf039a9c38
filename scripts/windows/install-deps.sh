#!/bin/sh
# Installs the Debian packages that cross-building plxm.dll and testing it
# under 32-bit Wine need, skipping those already present. Run as root (or
# through sudo).
#
#   g++-mingw-w64-i686-posix  the cross compiler; the -posix variant, because
#                             the -win32 one has no std::thread or std::mutex
#   wine wine32:i386          32-bit Wine (wine64 alone reports success for a
#                             32-bit program it never ran)
#   xvfb                      a display for the key output tests
#   libstb-dev                stb_image, compiled into the DLL
#   googletest                the GoogleTest sources, built for mingw
set -eu
PKGS="cmake make g++-mingw-w64-i686-posix wine wine32:i386 xvfb libstb-dev googletest"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
# wine32 is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -q >/dev/null
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing >/dev/null
