#!/usr/bin/env bash
# The board's packages get their Depends from packaging/cross-shlibdeps.sh, which reads the
# binaries against a root that is not this machine's. The same method on this machine's own
# binaries, with the libraries they need and the packages' shlibs and symbols files copied into
# a throw-away root laid out as scripts/cross lays out the target's, must give exactly the
# library Depends that dpkg-shlibdeps gives the native package.
#   cross_shlibdeps_test.sh <source dir> <deb dir> <binary>...
set -euo pipefail
source_dir=$1 deb_dir=$2
shift 2
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb=$deb_dir/quorvel_2.0.0_$arch.deb
[ -f "$deb" ] || { echo "FAIL: no $deb" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

root=$work/root
mkdir -p "$root/usr/lib/$multiarch" "$root/var/lib/dpkg/info"
# The libraries the binaries need, by file (not links into this machine), and the control files
# of the packages they come from, named as scripts/cross names them.
mapfile -t needed < <(ldd "$@" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}' | sort -u)
paths=()
for entry in "${needed[@]}"; do
  path=${entry#* }
  cp "$(realpath "$path")" "$root/usr/lib/$multiarch/${entry%% *}"
  paths+=("$path" "$(realpath "$path")")
done
# (One query for all: each dpkg-query reads the whole database.)
mapfile -t packages < <(dpkg-query --search "${paths[@]}" 2>/dev/null | cut -d: -f1 | sort -u)
[ ${#packages[@]} -gt 0 ] || { echo "FAIL: no package owns the libraries: ${paths[*]}" >&2; exit 1; }
for package in "${packages[@]}"; do
  for f in symbols shlibs; do
    for candidate in "/var/lib/dpkg/info/$package:$arch.$f" "/var/lib/dpkg/info/$package.$f"; do
      if [ -f "$candidate" ]; then
        cp "$candidate" "$root/var/lib/dpkg/info/$package.$f"
        break
      fi
    done
  done
done

normalize() { tr ',' '\n' | sed -E 's/^ +//; s/ +$//' | grep -v '^ca-certificates$' | grep -v '^$' | sort; }
if ! derived=$("$source_dir/packaging/cross-shlibdeps.sh" "$arch" "$root" "$@"); then
  echo "FAIL: cross-shlibdeps.sh failed" >&2
  exit 1
fi
native=$(dpkg-deb -f "$deb" Depends)
if [ "$(normalize <<<"$derived")" != "$(normalize <<<"$native")" ]; then
  echo "FAIL: Depends from a separate root differ from the native package's (< native, > derived):" >&2
  diff <(normalize <<<"$native") <(normalize <<<"$derived") >&2 || true
  exit 1
fi

# A library that no package in the root accounts for is an error, not a gap in Depends (shown
# on a small program that needs only the C library).
rm "$root"/var/lib/dpkg/info/libc6.*
if "$source_dir/packaging/cross-shlibdeps.sh" "$arch" "$root" /usr/bin/true >"$work/out" 2>&1; then
  echo "FAIL: cross-shlibdeps.sh passed without libc6's control files: $(cat "$work/out")" >&2
  exit 1
fi
echo "Depends derived from a separate root match the native package's: $derived"
