#!/bin/bash
# plxm.dll exports exactly the PLXM_ functions of the public header, under
# their plain names (PLXM_InitScan as PLXM_Open3 under a second name), and
# imports system DLLs only: the compiler's runtime is linked in, and no image
# or graphics library is needed.
set -eu
dll=$1
header=$(dirname "$0")/../../include/plxm.h
dump=$(i686-w64-mingw32-objdump -p "$dll")
exported=$(echo "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^\t\[/ {print $NF}' | sort)
declared=$(grep -o 'PLXM_[A-Za-z0-9]*(' "$header" | tr -d '(' | sort -u)
if [ "$exported" != "$declared" ]; then
  echo "exports differ from the header:"; diff <(echo "$declared") <(echo "$exported") || true; exit 1
fi
# The export address of a name: its entry in the name table indexes the
# address table ("[   k] NAME" and "[   k] +base[ n] RVA").
address() {
  local k
  k=$(echo "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n "s/^\t\[ *\([0-9]*\)\] $1\$/\1/p")
  [ -n "$k" ] && echo "$dump" | sed -n '/^Export Address Table/,/^$/p' | sed -n "s/^\t\[ *$k\] +base\[ *[0-9]*\] \([0-9a-f]*\) .*/\1/p"
}
init=$(address PLXM_InitScan)
open3=$(address PLXM_Open3)
if [ -z "$init" ] || [ "$init" != "$open3" ]; then
  echo "PLXM_InitScan (${init:-none}) is not PLXM_Open3 (${open3:-none})"; exit 1
fi
imports=$(echo "$dump" | awk '/DLL Name:/ {print toupper($3)}' | sort -u)
allowed="ADVAPI32.DLL KERNEL32.DLL MSVCRT.DLL SETUPAPI.DLL USER32.DLL"
for dll_name in $imports; do
  case " $allowed " in
  *" $dll_name "*) ;;
  *) echo "plxm.dll imports $dll_name, which is not a system DLL it may need"; exit 1 ;;
  esac
done
echo "$(echo "$exported" | wc -l) PLXM_ exports, nothing else; imports: $(echo $imports)"
