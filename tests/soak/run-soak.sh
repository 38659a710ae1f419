#!/bin/sh
# Runs the fault soak on a private broker of its own (the soak stops and starts the broker
# application, which would upset tests sharing the test run's broker):
#   run-soak.sh SOAK_TESTS_BINARY SECONDS [REPORT_FILE]
set -eu

binary=$1
export QUORVEL_SOAK_SECONDS="$2" QUORVEL_SOAK_REPORT="${3:-}"
exec "$(dirname "$0")/../support/broker/with-own-broker.sh" "$binary"
