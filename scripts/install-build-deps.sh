#!/usr/bin/env bash
# Installs what building and `make run` need, when it is missing, and the packages named as
# arguments (what `make deb` needs besides). Idempotent.
set -euo pipefail
packages=(build-essential cmake ninja-build python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A machine that has the tools some other way needs nothing of the first list.
if [ ${#missing[@]} -gt 0 ] && command -v cmake >/dev/null && command -v ninja >/dev/null \
   && command -v g++ >/dev/null && command -v python3 >/dev/null; then
  missing=()
fi
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "install-build-deps: need root to install: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
