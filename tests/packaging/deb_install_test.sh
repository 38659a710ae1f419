#!/usr/bin/env bash
# Installs, upgrades, removes and purges the Debian package with dpkg, maintainer scripts and
# all, in a throw-away copy of this machine's root: an overlay on / in a private mount
# namespace, entered with chroot. Nothing reaches the real root; no systemd or udev runs there,
# as in an image build. Needs root (exit 77: skipped otherwise).
#   deb_install_test.sh <deb dir>
set -euo pipefail
deb_dir=$1
deb=$deb_dir/quorvel_2.0.0_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "FAIL: no $deb" >&2; exit 1; }

if [ -z "${QUORVEL_IN_NAMESPACE:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
    echo "SKIP: needs root and mount namespaces"
    exit 77
  fi
  base=$(mktemp -d)
  trap 'rmdir "$base"' EXIT
  QUORVEL_IN_NAMESPACE=$base unshare --mount --propagation private "$0" "$@"
  exit
fi

# In the private mount namespace: every mount below ends with it.
base=$QUORVEL_IN_NAMESPACE
mount -t tmpfs tmpfs "$base"
mkdir "$base/upper" "$base/work" "$base/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/root"
root=$base/root
for d in dev proc sys; do mount --rbind "/$d" "$root/$d"; done
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
cp "$deb" "$root/tmp/quorvel.deb"

cat >"$root/tmp/steps.sh" <<'STEPS'
set -uo pipefail
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_stat() { # path "mode owner:group"
  local got
  got=$(stat -c '%a %U:%G' "$1" 2>&1)
  [ "$got" = "$2" ] || fail "$1: '$got', expected '$2'"
}
state=/var/lib/quorvel
examples=/usr/share/doc/quorvel/examples
wants=/etc/systemd/system/multi-user.target.wants/quorvel.service
export DEBIAN_FRONTEND=noninteractive

getent passwd quorvel >/dev/null && { echo "FAIL: a quorvel user exists before the install" >&2; exit 1; }

# First install, in dpkg's two steps: the group that the udev rules name exists as soon as the
# rules are on disk (udevd may read them then), before anything is configured.
dpkg --unpack /tmp/quorvel.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg --unpack"; }
[ -f /lib/udev/rules.d/60-quorvel.rules ] || fail "no rules after dpkg --unpack"
getent group quorvel >/dev/null || fail "no group quorvel when the rules are unpacked"
# Then: user, group, state directory with the samples, unit enabled, nothing started.
dpkg --configure quorvel >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg --configure"; }
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd quorvel) || fail "no quorvel user"
[ "${uid:-0}" -gt 0 ] && [ "${uid:-1000}" -lt 1000 ] || fail "quorvel uid ${uid:-} is no system uid"
[ "$(getent group quorvel | cut -d: -f3)" = "${gid:-}" ] || fail "primary group is not quorvel"
[ "${home:-}" = "$state" ] || fail "home ${home:-}"
[ "${shell:-}" = /usr/sbin/nologin ] || fail "shell ${shell:-}"
expect_stat "$state" "750 quorvel:quorvel"
for f in .env allowed_peripherals.txt; do
  expect_stat "$state/$f" "640 quorvel:quorvel"
  cmp -s "$state/$f" "$examples/$f" || fail "$state/$f is not the sample"
done
[ "$(readlink "$wants")" = /lib/systemd/system/quorvel.service ] || fail "unit not enabled: $(ls -l "$wants" 2>&1)"

# The unit as systemd reads it, in place, and its hardening kept (1.7 when written).
if command -v systemd-analyze >/dev/null; then
  verify=$(systemd-analyze verify /lib/systemd/system/quorvel.service 2>&1) ||
    fail "systemd-analyze verify: $verify"
  ! grep -q quorvel <<<"$verify" || fail "systemd-analyze verify: $verify"
  security=$(systemd-analyze security --offline=true --threshold=25 quorvel.service 2>&1) ||
    fail "exposure above 2.5: $(tail -1 <<<"$security")"
fi

# The agent runs as quorvel in its state directory: it creates quorvel.conf there, 0600.
echo "QUORVEL_CORE_API_URL=http://127.0.0.1:9/api" >"$state/.env"
(cd "$state" && timeout 5 setpriv --reuid quorvel --regid quorvel --clear-groups /usr/bin/quorvel -v \
  >/tmp/agent.log 2>&1)
expect_stat "$state/quorvel.conf" "600 quorvel:quorvel"
grep -q "Running quorvel version v.2.0.0" /tmp/agent.log || fail "no banner: $(cat /tmp/agent.log)"

# A device the shop added with quorvelctl allow: its local rule is the shop's file, not the
# package's; upgrade and remove keep it, purge deletes it.
local_rules=/etc/udev/rules.d/61-quorvel-local.rules
with_ctl=
if command -v quorvelctl >/dev/null; then
  with_ctl=1
  mkdir -p /etc/udev/rules.d
  out=$(quorvelctl allow 0416:5011 2>&1) || fail "quorvelctl allow: $out"
  grep -qx '0416:5011 added by quorvelctl allow' "$state/allowed_peripherals.txt" ||
    fail "not allow-listed: $(cat "$state/allowed_peripherals.txt")"
  expect_stat "$state/allowed_peripherals.txt" "640 quorvel:quorvel"
  expect_stat "$local_rules" "644 root:root"
  grep -qF 'ATTR{idVendor}=="0416", ATTR{idProduct}=="5011", MODE="0660", GROUP="quorvel"' \
    "$local_rules" || fail "no rule for 0416:5011: $(cat "$local_rules" 2>&1)"
  cp -p "$local_rules" /tmp/local.rules
fi

# Upgrade (the same package again): the operator's files and the enrolment stay as they are.
echo "operator's list 04b8:0202" >"$state/allowed_peripherals.txt"
cp -p "$state/.env" /tmp/env.before
cp -p "$state/quorvel.conf" /tmp/conf.before
dpkg -i /tmp/quorvel.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg -i (upgrade)"; }
cmp -s "$state/.env" /tmp/env.before || fail "upgrade changed .env"
cmp -s "$state/quorvel.conf" /tmp/conf.before || fail "upgrade changed quorvel.conf"
[ "$(cat "$state/allowed_peripherals.txt")" = "operator's list 04b8:0202" ] ||
  fail "upgrade replaced allowed_peripherals.txt"
[ -z "$with_ctl" ] || cmp -s "$local_rules" /tmp/local.rules || fail "upgrade changed $local_rules"

# Remove: programs, unit and rules go; the box's state and the user stay.
dpkg -r quorvel >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg -r"; }
for f in /usr/bin/quorvel /lib/systemd/system/quorvel.service /lib/udev/rules.d/60-quorvel.rules; do
  [ ! -e "$f" ] || fail "$f left after remove"
done
[ -f "$state/quorvel.conf" ] || fail "remove deleted the state"
getent passwd quorvel >/dev/null || fail "remove deleted the user"
[ -z "$with_ctl" ] || cmp -s "$local_rules" /tmp/local.rules || fail "remove changed $local_rules"

# A udev to tell, where none runs: its control socket and a udevadm that records its calls
# (in place of the real one, if any: this root is thrown away).
udev_standin=
if command -v python3 >/dev/null; then
  udev_standin=$(command -v udevadm || echo /usr/local/sbin/udevadm)
  mkdir -p /run/udev "$(dirname "$udev_standin")"
  python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' /run/udev/control
  printf '#!/bin/sh\necho "$*" >>/tmp/udevadm.log\n' >"$udev_standin"
  chmod 755 "$udev_standin"
  [ "$(command -v udevadm)" = "$udev_standin" ] || udev_standin=
fi

# Purge: no trace of the package, its user, group, state or unit links.
dpkg -P quorvel >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg -P"; }
[ ! -e "$state" ] || fail "$state left after purge"
[ ! -e "$local_rules" ] || fail "$local_rules left after purge"
if [ -n "$udev_standin" ]; then
  grep -qx "control --reload-rules" /tmp/udevadm.log || fail "purge did not reload udev's rules"
  rm -f "$udev_standin" /run/udev/control /tmp/udevadm.log
fi
! getent passwd quorvel >/dev/null || fail "user quorvel left after purge"
! getent group quorvel >/dev/null || fail "group quorvel left after purge"
left=$(find /etc/systemd /var/lib/systemd -name 'quorvel*' 2>/dev/null)
[ -z "$left" ] || fail "left after purge: $left"
[ -z "$(dpkg-query -W -f='${Status}' quorvel 2>/dev/null)" ] || fail "dpkg still knows quorvel"

# An operator's files put in place before the first install are kept.
mkdir -p "$state"
echo "QUORVEL_CORE_API_URL=https://core.example/api" >"$state/.env"
dpkg -i /tmp/quorvel.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg -i (preseeded)"; }
[ "$(cat "$state/.env")" = "QUORVEL_CORE_API_URL=https://core.example/api" ] || fail "preseeded .env replaced"
expect_stat "$state" "750 quorvel:quorvel"
cmp -s "$state/allowed_peripherals.txt" "$examples/allowed_peripherals.txt" ||
  fail "missing allowed_peripherals.txt not filled in"
dpkg -P quorvel >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg -P (preseeded)"; }

exit "$((failures > 0))"
STEPS

# A sanitizer build's daemon reads its suppressions file from the path in TSAN_OPTIONS, which is
# not inside the throw-away root (the work tree may be under /tmp, not part of the overlay).
if [[ "${TSAN_OPTIONS:-}" == *suppressions=* ]]; then
  supp=${TSAN_OPTIONS#*suppressions=}
  supp=${supp%%:*}
  cp "$supp" "$root/tmp/tsan.supp"
  export TSAN_OPTIONS=${TSAN_OPTIONS/suppressions=$supp/suppressions=/tmp/tsan.supp}
fi

if chroot "$root" /bin/bash /tmp/steps.sh; then
  echo "install, agent start, upgrade, remove and purge checked in a throw-away root"
else
  exit 1
fi
