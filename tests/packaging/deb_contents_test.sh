#!/usr/bin/env bash
# What the Debian package holds: its name, control fields, files with their modes and owners,
# maintainer scripts, and a stripped agent that runs (for another architecture: built for it).
#   deb_contents_test.sh <deb dir> <source dir> <with quorvelctl: 0|1> [<arch>]
# With an architecture given, a package that is not there is skipped (exit 77): the board's
# packages exist only where scripts/package armhf|arm64 made them.
set -euo pipefail
deb_dir=$1 source_dir=$2 with_ctl=$3 arch=${4:-}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

native=$(dpkg --print-architecture)
if [ -n "$arch" ] && [ "$arch" != "$native" ] && [ ! -f "$deb_dir/quorvel_2.0.0_${arch}.deb" ]; then
  echo "SKIP: no $deb_dir/quorvel_2.0.0_${arch}.deb (scripts/package $arch builds it)"
  exit 77
fi
arch=${arch:-$native}
deb=$deb_dir/quorvel_2.0.0_${arch}.deb
if [ ! -f "$deb" ]; then
  echo "FAIL: no $deb; the directory holds: $(ls "$deb_dir")" >&2
  exit 1
fi

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quorvel ] || fail "Package: $(field Package)"
[ "$(field Version)" = 2.0.0 ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
# The preinst creates the group with addgroup before anything else is configured.
[ "$(field Pre-Depends)" = adduser ] || fail "Pre-Depends: '$(field Pre-Depends)', expected adduser"
# Package names of Depends, alternatives and versions left off. The libraries' come from the
# binaries (dpkg-shlibdeps), with the minimum versions their symbols need.
depends=$(field Depends | tr ',|' '\n\n' | sed -E 's/^ *([^ (]+).*/\1/' | sort -u)
for needed in ca-certificates libc6 libcurl4 libfmt9 libgcc-s1 librabbitmq4 libstdc++6 libsystemd0 \
  libusb-1.0-0; do
  grep -qx -- "$needed" <<<"$depends" || fail "Depends lacks $needed: $(field Depends)"
done
for versioned in libc6 libstdc++6; do
  grep -qE "(^|, )${versioned//+/\\+} \(>= [0-9]" <<<"$(field Depends)" ||
    fail "Depends names $versioned without the version its symbols need: $(field Depends)"
done

# Files: exactly these, with these modes and owners; every directory 0755 root/root.
expected=$(
  cat <<'LIST'
-rw-r--r-- root/root ./lib/systemd/system/quorvel.service
-rw-r--r-- root/root ./lib/udev/rules.d/60-quorvel.rules
-rw-r--r-- root/root ./usr/share/doc/quorvel/README.md
-rw-r--r-- root/root ./usr/share/doc/quorvel/examples/.env
-rw-r--r-- root/root ./usr/share/doc/quorvel/examples/allowed_peripherals.txt
-rwxr-xr-x root/root ./usr/bin/quorvel
LIST
  [ "$with_ctl" = 1 ] && echo "-rwxr-xr-x root/root ./usr/bin/quorvelctl"
)
expected=$(sort -k3 <<<"$expected")
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ {print $1, $2, $6}' <<<"$listing" | sort -k3)
if [ "$files" != "$expected" ]; then
  fail "files differ (< expected, > package):"
  diff <(echo "$expected") <(echo "$files") >&2 || true
fi
odd_dirs=$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") {print}' <<<"$listing")
[ -z "$odd_dirs" ] || fail "directories with other modes or owners: $odd_dirs"

# Maintainer scripts: ours, verbatim, executable, valid sh.
stale_hint=""
[ "$arch" = "$native" ] || stale_hint=" (built from an older tree? scripts/package $arch)"
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf -)
dpkg-deb -e "$deb" "$work/DEBIAN"
for script in preinst postinst prerm postrm; do
  mode=$(awk -v s="./$script" '$6 == s {print $1, $2}' <<<"$control")
  [ "$mode" = "-rwxr-xr-x root/root" ] || fail "$script: mode and owner '$mode'"
  cmp -s "$work/DEBIAN/$script" "$source_dir/packaging/debian/$script" ||
    fail "$script differs from packaging/debian/$script$stale_hint"
  sh -n "$work/DEBIAN/$script" || fail "$script: sh syntax"
done
[ -s "$work/DEBIAN/md5sums" ] || fail "no md5sums"
[ ! -e "$work/DEBIAN/conffiles" ] || fail "unexpected conffiles: $(cat "$work/DEBIAN/conffiles")"

# The payload: the unit and rules as written, a stripped agent that starts.
dpkg-deb -x "$deb" "$work/root"
for pair in lib/systemd/system/quorvel.service:packaging/quorvel.service \
  lib/udev/rules.d/60-quorvel.rules:packaging/60-quorvel.rules; do
  cmp -s "$work/root/${pair%%:*}" "$source_dir/${pair#*:}" ||
    fail "${pair%%:*} differs from ${pair#*:}$stale_hint"
done
for program in quorvel $([ "$with_ctl" = 1 ] && echo quorvelctl); do
  if readelf -S "$work/root/usr/bin/$program" | grep -q '\.symtab'; then
    fail "usr/bin/$program is not stripped"
  fi
done
if [ "$arch" = "$native" ]; then
  if ! usage=$("$work/root/usr/bin/quorvel" -h 2>&1); then
    fail "quorvel -h failed: $usage"
  elif ! grep -q '^Usage of' <<<"$usage"; then
    fail "quorvel -h printed: $usage"
  fi
else
  # Built for the board: the machine and the ABI of the architecture (the board run starts it).
  case "$arch" in
    arm64) machine=AArch64 flags='' ;;
    armhf) machine=ARM flags='hard-float ABI' ;;
    *) machine=unknown flags='' ;;
  esac
  for program in quorvel $([ "$with_ctl" = 1 ] && echo quorvelctl); do
    header=$(readelf -h "$work/root/usr/bin/$program")
    grep -qE "Machine: +$machine\$" <<<"$header" || fail "usr/bin/$program is not built for $arch"
    [ -z "$flags" ] || grep -q "$flags" <<<"$header" || fail "usr/bin/$program: no $flags"
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "$(basename "$deb"): control, $(wc -l <<<"$files") files, maintainer scripts and agent checked"
