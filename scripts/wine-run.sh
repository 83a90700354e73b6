#!/usr/bin/env bash
# Runs a Windows program under Wine, as ctest does with the Windows build's tests:
#   wine-run.sh PROGRAM.exe ARGS...   run it
#   wine-run.sh --start               before a test run: a wineserver that stays, and Wine's
#                                     background services started
#   wine-run.sh --stop                after it: that wineserver ended
# Wine's background services outlive the program that started them and keep its standard streams:
# a caller that waits for those pipes to close (ctest) would wait as long as they run. So they are
# started once with their streams on /dev/null, and a running wineserver keeps them. Each network
# namespace gets a prefix and a wineserver of its own (the wineserver makes the sockets, in its own
# namespace); where --start did not run, the first program starts one that stays for a minute
# after the last. A namespace's prefix is a copy of one made once, its files hard links but for
# the registry's, which Wine writes.
set -euo pipefail
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
[ -x "$wine" ] || { echo "wine-run: $wine is missing (scripts/install-test-deps.sh)" >&2; exit 1; }
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no .NET or browser engine to install
base=${TMPDIR:-/tmp}/tarnwick-wine-$(id -u)
namespace=$(readlink /proc/self/ns/net | tr -dc 0-9)
export WINEPREFIX=${TARNWICK_WINEPREFIX:-$base-$namespace}

# Whatever starts under a lock must not keep the lock's descriptor: a wineserver or a service would
# hold the lock as long as it runs.
start_services() {
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1 8>&- 9>&- || true
}
make_prefix() {
  [ -e "$WINEPREFIX/system.reg" ] && return
  if [ -n "${TARNWICK_WINEPREFIX:-}" ]; then mkdir -p "$WINEPREFIX"; return; fi
  local template=$base-template
  (
    flock 8
    if [ ! -e "$template/system.reg" ]; then
      rm -rf "$template.new"
      mkdir -p "$template.new"
      WINEPREFIX=$template.new start_services
      WINEPREFIX=$template.new "$wineserver" -w 8>&-
      mv "$template.new" "$template"
    fi
  ) 8>"$base-template.lock"
  rm -rf "$WINEPREFIX.new"
  cp -al "$template" "$WINEPREFIX.new"
  for registry in "$WINEPREFIX.new"/*.reg; do cp --remove-destination "$template/${registry##*/}" "$registry"; done
  mv "$WINEPREFIX.new" "$WINEPREFIX"
}

case ${1:-} in
  --start)
    (
      flock 9
      make_prefix
      "$wineserver" -p 2>/dev/null 9>&- || true
      start_services
    ) 9>"$WINEPREFIX.lock"
    exit 0
    ;;
  --stop)
    [ -e "$WINEPREFIX/system.reg" ] && "$wineserver" -k 2>/dev/null || true
    exit 0
    ;;
esac
(
  flock 9
  make_prefix
  # 0: a new wineserver started (2: one runs already).
  if "$wineserver" -p60 2>/dev/null 9>&-; then start_services; fi
) 9>"$WINEPREFIX.lock"
exec "$wine" "$@"
