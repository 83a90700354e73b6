#!/usr/bin/env bash
# Installs the Debian packages the test suite and benchmarks use. Idempotent: does nothing when
# everything is present. Package scripts must not start system-wide daemons (they would take the
# ports the tests bind), so service starts are refused while installing.
set -euo pipefail
packages=(build-essential cmake ninja-build libgtest-dev libgmock-dev curl python3
          nginx-light vsftpd lighttpd dante-server microsocks tinyproxy hyperfine time wget
          locales iproute2 apache2-utils libssl-dev openssl strace
          dpkg-dev file lintian groff man-db apache2 fcgiwrap systemd
          libapache2-mod-fcgid spawn-fcgi php-cli python3-prometheus-client
          chromium chromium-driver python3-selenium g++-mingw-w64-x86-64-posix wine64 aria2)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "install-test-deps: need root to install: ${missing[*]}" >&2
  exit 1
fi
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"; chmod +x "$policy"; created_policy=1
fi
trap '[ $created_policy = 1 ] && rm -f "$policy"' EXIT
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
# Some package scripts start their daemon regardless; stop any that did.
for d in nginx vsftpd lighttpd danted tinyproxy apache2 fcgiwrap; do pkill -x "$d" 2>/dev/null || true; done
