#!/bin/sh
# The README's C examples compile and link as they stand, each on its own.
#   readme_example.sh README CC INCLUDE_DIR LIBRARY_DIR OUTPUT
set -eu
readme=$1 cc=$2 inc=$3 libdir=$4 out=$5
rm -f "$out".*.c
awk -v out="$out" '/^```c$/ {on = 1; n++; next} on && /^```$/ {on = 0; next} on {print > (out "." n ".c")}' "$readme"
count=0
for src in "$out".*.c; do
  [ -s "$src" ] || continue
  "$cc" -Wall -Wextra -Werror -I"$inc" "$src" -L"$libdir" -lplxm -o "${src%.c}"
  count=$((count + 1))
done
[ "$count" -gt 0 ] || { echo "no C example in $readme"; exit 1; }
echo "the README's $count C examples compile and link"
