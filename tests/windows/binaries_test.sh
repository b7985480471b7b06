#!/usr/bin/env bash
# Every program and DLL of the Windows build needs only DLLs that Windows itself has (the
# compiler's runtime is linked in), besides the project's mbrola.dll; and mbrola.dll exports
# exactly the interface's names. Reads the PE tables with objdump.
#   binaries_test.sh OBJDUMP FOLDER ENTRIES_HEADER
set -euo pipefail
objdump=${1:?usage: binaries_test.sh OBJDUMP FOLDER ENTRIES_HEADER}
folder=${2:?}
entries=${3:?}

# Windows' own DLLs (present on every Windows from 7 on), and the project's.
allowed=" kernel32.dll msvcrt.dll user32.dll gdi32.dll advapi32.dll shell32.dll ole32.dll
  oleaut32.dll ws2_32.dll iphlpapi.dll winmm.dll comctl32.dll comdlg32.dll shlwapi.dll
  version.dll mbrola.dll "
allowed=" $(echo $allowed) "  # one space between names

failed=0
count=0
shopt -s nullglob
for file in "$folder"/*.exe "$folder"/*.dll; do
  count=$((count + 1))
  while read -r dll; do
    lower=${dll,,}
    if [[ $allowed != *" $lower "* ]]; then
      echo "FAIL: $(basename "$file") imports $dll, which Windows does not have" >&2
      failed=1
    fi
  done < <("$objdump" -p "$file" | sed -n 's/^\s*DLL Name: //p')
  echo "$(basename "$file"): $("$objdump" -p "$file" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' ')"
done
[[ $count -gt 0 ]] || { echo "FAIL: no program or DLL in $folder" >&2; exit 1; }

# mbrola.dll: the 23 entries of the list, and resetError_MBR, under their own names; nothing else.
expected=$( (grep -o '^  X([a-zA-Z0-9_]*' "$entries" | sed 's/^  X(//'; echo resetError_MBR) | sort)
exported=$("$objdump" -p "$folder/mbrola.dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort)
if [[ $exported != "$expected" ]]; then
  echo "FAIL: mbrola.dll exports differ from the interface's names:" >&2
  diff <(echo "$expected") <(echo "$exported") >&2 || true
  failed=1
fi
echo "mbrola.dll exports $(wc -l <<<"$exported") names"
exit $failed
