#!/bin/sh
# Installs the Debian packages that building and testing plxm need, skipping
# those already present; packages named as arguments are added (make fuzz
# passes clang and its run-times). doxygen is among them so that the suite's
# check of the header's documentation runs wherever the suite does, and Mono's compiler
# and runtime (mono-mcs, mono-runtime) for the .NET binding's suite. Run as root (or through
# sudo).
set -eu
PKGS="$* cmake make g++ pkg-config libgtest-dev libinih-dev libhidapi-dev libstb-dev
umockdev libumockdev-dev xvfb x11-utils libx11-dev libxtst-dev python3 python3-pil doxygen
python3-venv python3-pytest mono-mcs mono-runtime"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q >/dev/null
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing >/dev/null
