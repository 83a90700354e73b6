#!/usr/bin/env bash
# The portable part of the tree must compile for Windows: each file given (the build passes every
# library source that is not a POSIX or OpenSSL backend) goes through Debian's MinGW-w64 cross
# compiler with -fsyntax-only. Prints each file that fails with its first errors; exits 1 when any
# does, or when the compiler is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
compiler=${TARNWICK_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
if ! command -v "$compiler" >/dev/null; then
  echo "windows-syntax-check: $compiler is not installed (scripts/install-test-deps.sh)" >&2
  exit 1
fi
[ $# -gt 0 ] || { echo "windows-syntax-check: no files given" >&2; exit 1; }
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
check() {
  local out
  out=$3/$(echo "$4" | tr / _).log
  "$1" -std=c++20 -fsyntax-only -I "$2" "$4" >"$out" 2>&1 || { echo "FAIL ${4#"$2"/}"; head -n 8 "$out"; }
}
export -f check
failures=$(printf '%s\0' "$@" | xargs -0 -n 1 -P 2 bash -c 'check "$@"' _ "$compiler" "$root" "$log")
if [ -n "$failures" ]; then
  echo "$failures"
  echo "windows-syntax-check: $(grep -c '^FAIL ' <<<"$failures") of $# files do not compile for Windows"
  exit 1
fi
echo "windows-syntax-check: all $# portable files compile for Windows"
