#!/bin/sh
# Runs the fault soak on a private broker of its own (the soak stops and starts the broker
# application, which would upset tests sharing the test run's broker):
#   run-soak.sh SOAK_TESTS_BINARY SECONDS [REPORT_FILE]
set -eu

binary=$1
seconds=$2
report=${3:-}
broker=$(cd "$(dirname "$0")/../support/broker" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-soak-XXXXXX")

cleanup() {
  "$broker/stop-broker.sh" "$work/facts.env" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$broker/start-broker.sh" "$work/state" "$work/facts.env"
status=0
QUORVEL_TEST_BROKER_ENV=$work/facts.env QUORVEL_SOAK_SECONDS=$seconds \
  QUORVEL_SOAK_REPORT=$report "$binary" || status=$?
exit $status
