#!/usr/bin/env bash
# The rule that "quorvelctl allow" writes, as udev itself applies it: `udevadm test` runs the rules
# for an emulated USB device (umockdev stands in for /sys). In a private mount namespace: the rules
# go to a tmpfs /run/udev/rules.d, the group quorvel into a private /etc/group, and /dev is a
# tmpfs (udevadm test makes links there). Needs root, mount namespaces, umockdev-run and udevadm
# (the udev package); exit 77 otherwise.
#   udev_local_rule_test.sh <quorvelctl>
set -euo pipefail
ctl=$1

if [ -z "${QUORVEL_IN_NAMESPACE:-}" ]; then
  command -v udevadm >/dev/null || { echo "SKIP: no udevadm here (package udev)"; exit 77; }
  command -v umockdev-run >/dev/null || { echo "SKIP: no umockdev-run here"; exit 77; }
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
    echo "SKIP: needs root and mount namespaces"
    exit 77
  fi
  QUORVEL_IN_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mount -t tmpfs tmpfs /run
mkdir -p /run/udev/rules.d /run/hostdev "$work/box"
mount --rbind /dev /run/hostdev
mount -t tmpfs tmpfs /dev
for node in null zero random urandom; do
  touch "/dev/$node"
  mount --bind "/run/hostdev/$node" "/dev/$node"
done
if ! getent group quorvel >/dev/null; then
  gid=900
  while getent group "$gid" >/dev/null; do gid=$((gid + 1)); done
  cp /etc/group "$work/group"
  echo "quorvel:x:$gid:" >>"$work/group"
  mount --bind "$work/group" /etc/group
fi
gid=$(getent group quorvel | cut -d: -f3)

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# What udev's rules from our file do to a device with these ids.
local_rule_effects() { # vendor product
  cat >"$work/dev.umockdev" <<DEVICE
P: /devices/pci0000:00/0000:00:14.0/usb1/1-1
N: bus/usb/001/002
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
E: DEVNAME=/dev/bus/usb/001/002
E: MAJOR=189
E: MINOR=1
A: idVendor=$1
A: idProduct=$2
A: busnum=1
A: devnum=2
DEVICE
  umockdev-run -d "$work/dev.umockdev" -- \
    udevadm test --action=add /sys/devices/pci0000:00/0000:00:14.0/usb1/1-1 2>&1 |
    grep -F 61-quorvel-local.rules | grep -v "^Reading rules file" | sed 's/.*rules:[0-9]* //' || true
}

echo "04b8:0202 receipt printer" >"$work/box/allowed_peripherals.txt"
PATH=/nonexistent "$ctl" allow --dir "$work/box" --rules-dir /run/udev/rules.d 0416:5011 >/dev/null ||
  fail "quorvelctl allow"
[ -f /run/udev/rules.d/61-quorvel-local.rules ] || fail "no local rules file"

effects=$(local_rule_effects 0416 5011)
[ "$effects" = "GROUP $gid
MODE 0660" ] || fail "0416:5011: expected GROUP $gid and MODE 0660 from the local rule, got: $effects"
effects=$(local_rule_effects 0416 5012)
[ -z "$effects" ] || fail "0416:5012 is touched by the local rule: $effects"

PATH=/nonexistent "$ctl" allow --remove --dir "$work/box" --rules-dir /run/udev/rules.d 0416:5011 \
  >/dev/null || fail "quorvelctl allow --remove"
effects=$(local_rule_effects 0416 5011)
[ -z "$effects" ] || fail "0416:5011 still touched after allow --remove: $effects"

[ "$failures" -eq 0 ] || exit 1
echo "udevadm test: the local rule gives 0416:5011 group quorvel and mode 0660, and nothing else"
