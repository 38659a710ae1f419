#!/usr/bin/env bash
# The udev rules open exactly the devices of the agent's type table to the quorvel group, and the
# sample allow-list names the same devices.
#   udev_rules_test.sh <classification.cpp> <60-quorvel.rules> <allowed_peripherals.txt>
set -euo pipefail
table_source=$1 rules=$2 allow_list=$3
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# {"04b8:0202", apispec::kReceiptPrinter}, -> 04b8:0202
table=$(grep -oE '\{"[0-9a-f]{4}:[0-9a-f]{4}", *(apispec::k[A-Za-z]+|"[A-Z_]+")\}' "$table_source" |
  grep -oE '[0-9a-f]{4}:[0-9a-f]{4}' | sort)
[ "$(wc -l <<<"$table")" -ge 9 ] || fail "read only $(wc -l <<<"$table") ids from $table_source"

rule_re='^SUBSYSTEM=="usb", ENV\{DEVTYPE\}=="usb_device", ATTR\{idVendor\}=="([0-9a-f]{4})", ATTR\{idProduct\}=="([0-9a-f]{4})", MODE="0660", GROUP="quorvel"$'
ruled=()
while IFS= read -r line || [ -n "$line" ]; do
  [[ -z "${line//[[:space:]]/}" || "$line" =~ ^[[:space:]]*# ]] && continue
  if [[ "$line" =~ $rule_re ]]; then
    ruled+=("${BASH_REMATCH[1]}:${BASH_REMATCH[2]}")
  else
    fail "rule not of the expected form: $line"
  fi
done <"$rules"
ruled_sorted=$(printf '%s\n' "${ruled[@]}" | sort)
if [ "$ruled_sorted" != "$table" ]; then
  fail "rules and type table differ (< table, > rules):"
  diff <(echo "$table") <(echo "$ruled_sorted") >&2 || true
fi

allowed=$(grep -oE '[0-9A-Fa-f]{4}:[0-9A-Fa-f]{4}' "$allow_list" | sort)
if [ "$allowed" != "$table" ]; then
  fail "sample allow-list and type table differ (< table, > allow-list):"
  diff <(echo "$table") <(echo "$allowed") >&2 || true
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "udev rules and sample allow-list match the $(wc -l <<<"$table") ids of the type table"
