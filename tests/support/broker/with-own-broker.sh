#!/bin/sh
# Runs a test program against a private broker of its own, started for it and stopped after it:
#   with-own-broker.sh PROGRAM [ARGS...]
# For tests that upset the broker for everyone (a resource alarm, stopping the application),
# which must not share the test run's broker with tests running beside them.
set -eu

broker=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-own-broker-XXXXXX")

cleanup() {
  "$broker/stop-broker.sh" "$work/facts.env" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$broker/start-broker.sh" "$work/state" "$work/facts.env"
status=0
QUORVEL_TEST_BROKER_ENV=$work/facts.env "$@" || status=$?
exit $status
