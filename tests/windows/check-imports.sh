#!/usr/bin/env bash
# The exe must run on a bare Windows: every DLL its import table names must be one of Windows' own
# (the compiler's run-times, OpenSSL and the like must be linked in or not used). Prints the DLLs;
# exits 1 naming each one outside the list, or when the table cannot be read.
set -euo pipefail
exe=$1
objdump=${TARNWICK_MINGW_OBJDUMP:-x86_64-w64-mingw32-objdump}
dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
[ -n "$dlls" ] || { echo "check-imports: no import table read from $exe" >&2; exit 1; }
echo "$dlls"
status=0
while read -r dll; do
  case ${dll,,} in
    kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll | ws2_32.dll | secur32.dll | \
      crypt32.dll | advapi32.dll | ntdll.dll) ;;
    *) echo "check-imports: $exe needs $dll, which Windows does not ship" >&2; status=1 ;;
  esac
done <<<"$dlls"
exit $status
