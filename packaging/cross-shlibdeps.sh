#!/usr/bin/env bash
# The Depends of a cross-built package, from its binaries: dpkg-shlibdeps against the target's
# root, as a native build gets them from the machine's own packages.
#   cross-shlibdeps.sh <debian arch> <root> <binary>...
# Prints the dependency list, e.g. "libc6 (>= 2.34), libcurl4 (>= 7.16.2), ...".
#
# The root is the one scripts/cross fills: the target's packages unpacked, and each package's
# shlibs and symbols files in <root>/var/lib/dpkg/info. dpkg-shlibdeps finds a needed library in
# the root (-S), cannot map it to an installed package (it is not installed here), and so reads
# the shlibs and symbols files of the packages "being built": those are laid out as
# debian/<package>/DEBIAN/ in a scratch directory. DEB_HOST_ARCH makes it search the target's
# library directories and read the binaries with the target's objdump.
set -euo pipefail
arch=$1 sysroot=$2
shift 2
[ $# -gt 0 ] || { echo "usage: cross-shlibdeps.sh <arch> <root> <binary>..." >&2; exit 2; }
info=$sysroot/var/lib/dpkg/info
if ! compgen -G "$info/*.symbols" >/dev/null; then
  echo "cross-shlibdeps: $info holds no symbols files; run scripts/cross $arch again" >&2
  exit 1
fi
binaries=()
for b in "$@"; do binaries+=("$(realpath "$b")"); done
sysroot=$(realpath "$sysroot")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/debian"
printf 'Source: quorvel\n\nPackage: quorvel\nArchitecture: any\n' >"$work/debian/control"
for f in "$info"/*.symbols "$info"/*.shlibs; do
  [ -e "$f" ] || continue
  name=$(basename "$f")
  mkdir -p "$work/debian/${name%.*}/DEBIAN"
  cp "$f" "$work/debian/${name%.*}/DEBIAN/${name##*.}"
done

# Every needed library must be found and named: an unknown one is an error, not a gap.
if ! out=$(cd "$work" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O --warnings=0 -S"$sysroot" \
  "${binaries[@]/#/-e}" 2>"$work/errors"); then
  cat "$work/errors" >&2
  exit 1
fi
depends=$(sed -n 's/^shlibs:Depends=//p' <<<"$out")
[ -n "$depends" ] || { echo "cross-shlibdeps: no Depends from: $out" >&2; exit 1; }
echo "$depends"
