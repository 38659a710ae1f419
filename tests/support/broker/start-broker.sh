#!/usr/bin/env bash
# Starts a private RabbitMQ on loopback for the test run and writes its facts.
#   start-broker.sh STATE_DIR FACTS_FILE
# Everything lives under STATE_DIR: HOME (Erlang cookie), data, logs, a throw-away CA and server
# certificate, and a private epmd. The broker listens on 127.0.0.1 only (AMQP and AMQPS) on
# free ports. FACTS_FILE gets KEY=value lines (see README.md); stop-broker.sh FACTS_FILE ends it.
#
# QUORVEL_TEST_RABBITMQ chooses the broker: 3 (the default) is the system's RabbitMQ 3.10; 4 is
# Debian 13's RabbitMQ 4.0.5 from the directory of scripts/rabbitmq4 (built on first use), run
# chrooted with STATE_DIR visible inside at the same path.
set -euo pipefail

state_dir=$1
facts=$2
here=$(cd "$(dirname "$0")" && pwd)
rmq_bin=/usr/lib/rabbitmq/bin
rabbitmq=${QUORVEL_TEST_RABBITMQ:-3}

die() {
  echo "start-broker: $*" >&2
  exit 1
}

case "$state_dir" in /*) ;; *) state_dir=$PWD/$state_dir ;; esac
case "$rabbitmq" in
  3)
    [ -x "$rmq_bin/rabbitmq-server" ] || die "rabbitmq-server is not installed (scripts/deps installs it)"
    command -v epmd >/dev/null || die "epmd not found"
    # Programs run as they are.
    inside=()
    ;;
  4)
    rabbitmq4="$here/../../../scripts/rabbitmq4"
    "$rabbitmq4" root >/dev/null || die "no RabbitMQ 4 directory (scripts/rabbitmq4 root)"
    # Programs run in the directory; the state directory is created first (below).
    inside=("$(cd "$(dirname "$rabbitmq4")" && pwd)/rabbitmq4" exec "$state_dir")
    ;;
  *) die "QUORVEL_TEST_RABBITMQ must be 3 or 4, not '$rabbitmq'" ;;
esac
command -v openssl >/dev/null || die "openssl not found"

# A broker left over by an interrupted run is stopped first.
if [ -f "$facts" ]; then
  "$here/stop-broker.sh" "$facts" || true
fi

listening_ports() {
  # Local ports in state LISTEN (0A) from the kernel's tables, in decimal.
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null |
    awk 'NR > 1 && $4 == "0A" { split($2, a, ":"); print a[2] }' |
    while read -r hex; do echo $((16#$hex)); done
}

# Ports below the kernel's ephemeral range, not listening now.
pick_ports() {
  local busy count=$1 picked=() port
  busy=" $(listening_ports | tr '\n' ' ') "
  while [ ${#picked[@]} -lt "$count" ]; do
    port=$((20000 + RANDOM % 12000))
    case "$busy ${picked[*]} " in *" $port "*) continue ;; esac
    picked+=("$port")
  done
  echo "${picked[@]}"
}

make_tls() {
  local dir=$1
  mkdir -p "$dir"
  (
    cd "$dir"
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=quorvel test CA" \
      -keyout ca.key -out ca.pem 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
      -keyout server.key -out server.csr 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
      -extfile server.ext -out server.pem 2>/dev/null
    # A second CA that signed nothing the broker shows: a client trusting only it must refuse.
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=quorvel unrelated CA" \
      -keyout other-ca.key -out other-ca.pem 2>/dev/null
    chmod 600 ./*.key
  )
}

stop_started() {
  [ -n "${server_pid:-}" ] && /bin/kill -s KILL -- "-$server_pid" 2>/dev/null || true
  [ -n "${epmd_pid:-}" ] && kill -KILL "$epmd_pid" 2>/dev/null || true
  server_pid=""
  epmd_pid=""
}
trap stop_started EXIT

try_start() {
  read -r epmd_port amqp_port amqps_port dist_port < <(pick_ports 4)
  rm -rf "$state_dir"
  mkdir -p "$state_dir"/{home,log,mnesia}
  make_tls "$state_dir/tls"
  head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$state_dir/home/.erlang.cookie"
  chmod 400 "$state_dir/home/.erlang.cookie"
  password="Pw$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  node="quorvel-test-$amqp_port@localhost"

  cat >"$state_dir/rabbitmq.conf" <<EOF
listeners.tcp.1 = 127.0.0.1:$amqp_port
listeners.ssl.1 = 127.0.0.1:$amqps_port
ssl_options.cacertfile = $state_dir/tls/ca.pem
ssl_options.certfile = $state_dir/tls/server.pem
ssl_options.keyfile = $state_dir/tls/server.key
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
default_user = quorvel
default_pass = $password
loopback_users = none
disk_free_limit.absolute = 50MB
vm_memory_high_watermark.absolute = 1GB
log.console = false
log.file.level = info
EOF
  # RabbitMQ 4 refuses messages over 16 MiB by default (3.10: 128 MiB); the tests send bodies
  # of four times the daemon's own 8 MiB cap, so both brokers take what 3.10 takes.
  if [ "$rabbitmq" = 4 ]; then echo 'max_message_size = 134217728' >>"$state_dir/rabbitmq.conf"; fi
  echo '[].' >"$state_dir/enabled_plugins"

  # The environment of the server and of every rabbitmqctl call.
  cat >"$state_dir/env" <<EOF
export HOME='$state_dir/home'
export ERL_EPMD_PORT='$epmd_port'
export ERL_EPMD_ADDRESS='127.0.0.1'
export RABBITMQ_NODENAME='$node'
export RABBITMQ_CONF_ENV_FILE='$state_dir/no-rabbitmq-env.conf'
export RABBITMQ_CONFIG_FILE='$state_dir/rabbitmq.conf'
export RABBITMQ_ADVANCED_CONFIG_FILE='$state_dir/no-advanced.config'
export RABBITMQ_ENABLED_PLUGINS_FILE='$state_dir/enabled_plugins'
export RABBITMQ_MNESIA_BASE='$state_dir/mnesia'
export RABBITMQ_LOG_BASE='$state_dir/log'
export RABBITMQ_PID_FILE='$state_dir/rabbitmq.pid'
export RABBITMQ_NODE_IP_ADDRESS='127.0.0.1'
export RABBITMQ_NODE_PORT='$amqp_port'
export RABBITMQ_DIST_PORT='$dist_port'
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS='-kernel inet_dist_use_interface {127,0,0,1}'
EOF
  cat >"$state_dir/rabbitmqctl" <<EOF
#!/bin/sh
# rabbitmqctl for the private test broker.
. '$state_dir/env'
exec ${inside[*]} $rmq_bin/rabbitmqctl "\$@"
EOF
  chmod +x "$state_dir/rabbitmqctl"

  # shellcheck disable=SC1091
  (
    . "$state_dir/env"
    exec setsid "${inside[@]}" epmd -port "$epmd_port" -address 127.0.0.1 </dev/null >"$state_dir/log/epmd.log" 2>&1
  ) &
  epmd_pid=$!
  # Own session, so a stop can signal the whole process group; the wrapper stays the VM's parent.
  # shellcheck disable=SC1091
  (
    . "$state_dir/env"
    exec setsid "${inside[@]}" "$rmq_bin/rabbitmq-server" </dev/null >"$state_dir/log/startup.log" 2>&1
  ) &
  server_pid=$!

  local deadline=$((SECONDS + 120))
  while [ ! -s "$state_dir/rabbitmq.pid" ]; do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "start-broker: the server ended during start; its log:" >&2
      tail -n 30 "$state_dir/log/startup.log" >&2 || true
      return 1
    fi
    [ $SECONDS -lt $deadline ] || { echo "start-broker: no pid file after 120 s" >&2; return 1; }
    sleep 0.2
  done
  if ! "$state_dir/rabbitmqctl" --timeout 120 wait "$state_dir/rabbitmq.pid" >"$state_dir/log/wait.log" 2>&1; then
    echo "start-broker: the node did not become ready:" >&2
    tail -n 30 "$state_dir/log/wait.log" "$state_dir/log/startup.log" >&2 || true
    return 1
  fi
  return 0
}

started=0
for attempt in 1 2 3; do
  if try_start; then
    started=1
    break
  fi
  echo "start-broker: attempt $attempt failed, trying again on other ports" >&2
  stop_started
done
[ $started -eq 1 ] || die "could not start a private broker"

cat >"$facts.tmp" <<EOF
QUORVEL_TEST_BROKER_AMQP_URL=amqp://quorvel:$password@localhost:$amqp_port/
QUORVEL_TEST_BROKER_AMQPS_URL=amqps://quorvel:$password@localhost:$amqps_port/
QUORVEL_TEST_BROKER_PASSWORD=$password
QUORVEL_TEST_BROKER_CA_FILE=$state_dir/tls/ca.pem
QUORVEL_TEST_BROKER_OTHER_CA_FILE=$state_dir/tls/other-ca.pem
QUORVEL_TEST_BROKER_RABBITMQCTL=$state_dir/rabbitmqctl
QUORVEL_TEST_BROKER_ENV_SCRIPT=$state_dir/env
QUORVEL_TEST_BROKER_STATE_DIR=$state_dir
QUORVEL_TEST_BROKER_NODE=$node
QUORVEL_TEST_BROKER_PID=$server_pid
QUORVEL_TEST_BROKER_EPMD_PID=$epmd_pid
QUORVEL_TEST_BROKER_RABBITMQ=$rabbitmq
EOF
mv "$facts.tmp" "$facts"
trap - EXIT
echo "start-broker: RabbitMQ $rabbitmq: $node ready on 127.0.0.1:$amqp_port (amqps $amqps_port), pid $server_pid"
