#!/usr/bin/env bash
# Builds the Debian package in BUILD_DIR from a Release build without tests, and prints the
# package's path. Further arguments go to cmake (-DKS_SENTRY_DEFAULT_DSN=... for a deployment);
# JOBS sets the build's parallelism. The build output goes to standard error.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:?usage: build-deb.sh BUILD_DIR [CMAKE_ARG...]}
shift
jobs=${JOBS:-$(nproc)}

cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_TESTS=OFF -DKS_SANITIZE=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr "$@" >&2
cmake --build "$dir" -j "$jobs" >&2
# Only this build's package is left behind, so the path printed is unambiguous.
rm -f "$dir"/kestrel-scrubber_*.deb
(cd "$dir" && cpack -G DEB) >&2
debs=("$dir"/kestrel-scrubber_*.deb)
[ -f "${debs[0]}" ] || { echo "build-deb.sh: cpack made no package in $dir" >&2; exit 1; }
printf '%s\n' "${debs[0]}"
