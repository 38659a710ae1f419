#!/usr/bin/env bash
# Stops the private test broker that start-broker.sh described in FACTS_FILE, and its epmd.
#   stop-broker.sh FACTS_FILE
set -uo pipefail

facts=$1
[ -f "$facts" ] || exit 0

value() { sed -n "s/^$1=//p" "$facts" | head -n 1; }
pid=$(value QUORVEL_TEST_BROKER_PID)
epmd_pid=$(value QUORVEL_TEST_BROKER_EPMD_PID)
state_dir=$(value QUORVEL_TEST_BROKER_STATE_DIR)

if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 1 150); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
fi
# Whatever is left of the broker's process group (the VM and its helpers) goes now.
[ -n "$pid" ] && /bin/kill -s KILL -- "-$pid" 2>/dev/null
[ -n "$epmd_pid" ] && kill -KILL "$epmd_pid" 2>/dev/null

rm -f "$facts"
if [ -n "$state_dir" ] && [ -d "$state_dir" ]; then
  rm -rf "$state_dir"
fi
exit 0
