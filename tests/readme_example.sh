#!/bin/sh
# The README's first C example compiles and links as it stands.
#   readme_example.sh README CC INCLUDE_DIR LIBRARY_DIR OUTPUT
set -eu
readme=$1 cc=$2 inc=$3 libdir=$4 out=$5
awk '/^```c$/ {on = 1; next} on && /^```$/ {exit} on {print}' "$readme" >"$out.c"
[ -s "$out.c" ] || { echo "no C example in $readme"; exit 1; }
"$cc" -Wall -Wextra -Werror -I"$inc" "$out.c" -L"$libdir" -lplxm -o "$out"
echo "the README example compiles and links ($(wc -l <"$out.c") lines)"
