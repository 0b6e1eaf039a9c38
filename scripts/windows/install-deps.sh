#!/bin/sh
# Installs the Debian packages that cross-building plxm.dll and testing it
# under 32-bit Wine need (on top of the native build's), skipping those
# already present. Run as root (or through sudo).
#
#   g++-mingw-w64-i686-posix  the cross compiler; the -posix variant, because
#                             the -win32 one has no std::thread or std::mutex
#   wine wine32:i386          32-bit Wine (wine64 alone reports success for a
#                             32-bit program it never ran)
#   googletest                the GoogleTest sources, built for mingw
#   llvm                      llvm-dlltool, which writes plxm.lib in the short
#                             import format of MSVC's import libraries
#   clang lld                 the MSVC-style consumer of plxm.lib (clang for
#                             i686-pc-windows-msvc, lld-link)
#   zip unzip                 make windows-dist
# (xvfb for the key output tests and libstb-dev for stb_image come with the
# native build's packages.)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
# wine32 is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
exec "$here/../install-deps.sh" g++-mingw-w64-i686-posix wine wine32:i386 googletest llvm clang lld zip unzip
