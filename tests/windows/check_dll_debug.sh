#!/bin/bash
# plxm.dll ships stripped: no DWARF section and no symbol table in it, and a
# .gnu_debuglink naming plxm.dll.debug beside it with that file's CRC-32,
# which holds the debug information (and the functions' names) instead.
set -eu
dll=$1
debug=$dll.debug
objdump=i686-w64-mingw32-objdump
sections=$($objdump -h "$dll")
if echo "$sections" | grep -q ' \.debug_'; then
  echo "plxm.dll still carries debug sections:"; echo "$sections" | grep ' \.debug_'; exit 1
fi
$objdump -t "$dll" | grep -q '^\[ *[0-9]*\]' && { echo "plxm.dll still has a symbol table"; exit 1; }
[ -f "$debug" ] || { echo "no $debug"; exit 1; }
$objdump -h "$debug" | grep -q ' \.debug_info' || { echo "$debug holds no .debug_info"; exit 1; }
$objdump -t "$debug" | grep -q 'PLXM_Open2' || { echo "$debug names no PLXM_Open2"; exit 1; }
# The section: the file name, a 0 byte, padding to 4 bytes, the CRC-32 of
# the file (little-endian).
link=$($objdump -s -j .gnu_debuglink "$dll" | sed -n 's/^ [0-9a-f]* \(\([0-9a-f]\{2,8\} \)\{1,4\}\).*/\1/p' | tr -d ' \n')
name=$(echo "$link" | sed 's/\(\(..\)*\)00.*/\1/' | xxd -r -p)
[ "$name" = "$(basename "$debug")" ] || { echo ".gnu_debuglink names '$name', not $(basename "$debug")"; exit 1; }
crc=$(echo "${link: -8}" | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/')
want=$(python3 -c 'import sys, zlib; print("%08x" % (zlib.crc32(open(sys.argv[1], "rb").read()) & 0xffffffff))' "$debug")
[ "$crc" = "$want" ] || { echo ".gnu_debuglink CRC $crc, $(basename "$debug") has $want"; exit 1; }
echo "plxm.dll: $(stat -c %s "$dll") bytes, stripped; $(basename "$debug"): $(stat -c %s "$debug") bytes, CRC $crc"
