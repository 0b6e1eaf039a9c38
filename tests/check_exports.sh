#!/bin/bash
# The shared library exports exactly the PLXM_ functions of the public header
# and needs no image or graphics library.
set -eu
lib=$1
header=$(dirname "$0")/../include/plxm.h
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWi]$/ {print $3}' | sort)
others=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^PLXM_' || true)
declared=$(grep -o 'PLXM_[A-Za-z0-9]*(' "$header" | tr -d '(' | sort -u)
if [ -n "$others" ]; then echo "exported names outside PLXM_:"; echo "$others"; exit 1; fi
if [ "$exported" != "$declared" ]; then
  echo "exports differ from the header:"; diff <(echo "$declared") <(echo "$exported") || true; exit 1
fi
# PLXM_InitScan is PLXM_Open3 under a second name: one address.
addr() { nm -D --defined-only "$lib" | awk -v n="$1" '$3 == n {print $1}'; }
if [ "$(addr PLXM_InitScan)" != "$(addr PLXM_Open3)" ]; then
  echo "PLXM_InitScan is not PLXM_Open3"; exit 1
fi
# The image decoders are compiled in: no image or graphics library is loaded.
needed=$(readelf -d "$lib" | awk '/NEEDED/ {print $5}' | tr -d '[]')
if echo "$needed" | grep -E -i 'soil|libGL|libX11|stb' >/dev/null; then
  echo "linked against an image or graphics library:"; echo "$needed"; exit 1
fi
echo "$(echo "$exported" | wc -l) PLXM_ exports, nothing else"
