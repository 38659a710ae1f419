#!/usr/bin/env bash
# Builds the Debian package from the build tree, as scripts/package does, into <out>.
#   deb_build.sh <cpack> <build dir> <out dir>
set -euo pipefail
cpack=$1 build=$2 out=$3
rm -rf "$out"
mkdir -p "$out"
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log" >&2
  exit 1
fi
ls "$out"/*.deb
