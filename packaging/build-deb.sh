#!/usr/bin/env bash
# Builds the Debian package tarnwick_<version>_<arch>.deb with CPack: a release build with
# Debian's hardening flags, installed under /usr (the program in /usr/lib/cgi-bin), stripped,
# dependencies computed from the binary by dpkg-shlibdeps. Prints the path of the package last.
#   $1  build directory (default build-deb)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}
bash scripts/install-build-deps.sh dpkg-dev file

# Debian's flags for a package, with every hardening feature (lintian checks for them). The
# build type's own optimisation (-O3) comes after them and wins over their -O2.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCGIDIR=/usr/lib/cgi-bin "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" \
  -DTARNWICK_TESTS=OFF -DTARNWICK_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" >/dev/null
rm -f "$build"/tarnwick_*.deb
if ! (cd "$build" && cpack -G DEB >cpack.log 2>&1); then
  cat "$build/cpack.log" >&2
  exit 1
fi
ls "$(cd "$build" && pwd)"/tarnwick_*.deb
