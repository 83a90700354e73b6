#!/usr/bin/env bash
# Runs a Windows program under Wine, as ctest does with the Windows build's tests. Each network
# namespace gets a Wine prefix and a wineserver of its own (the wineserver makes the sockets, in
# its own namespace); the first run starts the wineserver, which stays for a minute after its last
# program, and sets the prefix up with its streams on /dev/null, so that Wine's background
# services do not hold on to the caller's.
set -euo pipefail
namespace=$(readlink /proc/self/ns/net | tr -dc 0-9)
export WINEPREFIX=${TARNWICK_WINEPREFIX:-${TMPDIR:-/tmp}/tarnwick-wine-$(id -u)-$namespace}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no .NET or browser engine to install
mkdir -p "$WINEPREFIX"
(
  # One setup at a time for a prefix; later runs find the wineserver there.
  flock 9
  # Neither keeps the lock's descriptor: the wineserver outlives this run by a minute.
  /usr/lib/wine/wineserver -p60 2>/dev/null 9>&- || true
  if [ ! -e "$WINEPREFIX/system.reg" ]; then
    /usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX.lock"
exec /usr/lib/wine/wine64 "$@"
