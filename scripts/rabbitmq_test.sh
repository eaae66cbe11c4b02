#!/usr/bin/env bash
# `zq forward` to RabbitMQ's MQTT plugin (the distributed broker a site uses
# when one Mosquitto is not enough): starts a private RabbitMQ node with
# rabbitmq_mqtt on free loopback ports (its own folder, its own epmd), puts
# messages into a queue, forwards them, checks with mosquitto_sub that they
# all arrive in order exactly once, kills the forwarder mid-run and starts
# it again (nothing lost; duplicates counted), then stops the node.
#
# Not part of scripts/test.sh: the node needs Erlang and takes 10-30 s to
# start. Run it by hand:  bash scripts/rabbitmq_test.sh
# (installs rabbitmq-server through scripts/setup.sh rabbitmq; builds the
# native zq in $ZQ_BUILD_DIR/native, default build/native).
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZQ_BUILD_DIR:-$root/build}
native_dir=${ZQ_NATIVE_DIR:-$build/native}
PATH=$PATH:/usr/sbin
bash "$root/scripts/setup.sh" rabbitmq || { echo "setup failed"; exit 1; }

echo "=== building zq ($native_dir)"
cmake -S "$root" -B "$native_dir" >"$native_dir.rabbitmq-configure.log" 2>&1 &&
  cmake --build "$native_dir" -j "${ZQ_JOBS:-$(nproc)}" --target zq_tool \
    >"$native_dir.rabbitmq-build.log" 2>&1 ||
  { tail -20 "$native_dir.rabbitmq-build.log"; echo "rabbitmq: build FAILED"; exit 1; }
zq=$native_dir/tools/zq/zq

work=$(mktemp -d "${TMPDIR:-/tmp}/zq_rabbitmq.XXXXXX")
chmod 777 "$work"
node="zqtest$$@localhost"
fwd_pid=""
sub_pid=""
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
amqp_port=$(free_port)
mqtt_port=$(free_port)
dist_port=$(free_port)
epmd_port=$(free_port)

# The node's environment: everything inside $work, world-writable because
# the start script switches to the rabbitmq user when run as root.
mkdir -p "$work/mnesia" "$work/log" "$work/home"
cat >"$work/rabbitmq.conf" <<CONF
listeners.tcp.default = 127.0.0.1:$amqp_port
mqtt.listeners.tcp.default = 127.0.0.1:$mqtt_port
mqtt.allow_anonymous = true
loopback_users = none
CONF
echo '[rabbitmq_mqtt].' >"$work/enabled_plugins"
chmod -R 777 "$work"
rabbit_env() {
  env RABBITMQ_CONFIG_FILE="$work/rabbitmq" \
      RABBITMQ_ENABLED_PLUGINS_FILE="$work/enabled_plugins" \
      RABBITMQ_MNESIA_BASE="$work/mnesia" RABBITMQ_LOG_BASE="$work/log" \
      RABBITMQ_FEATURE_FLAGS_FILE="$work/feature_flags" \
      RABBITMQ_NODENAME="$node" RABBITMQ_DIST_PORT="$dist_port" \
      ERL_EPMD_PORT="$epmd_port" HOME="$work/home" "$@"
}
cleanup() {
  for p in $fwd_pid $sub_pid; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rabbit_env rabbitmqctl -n "$node" stop >/dev/null 2>&1
  [ -n "${server_pid:-}" ] && wait "$server_pid" 2>/dev/null
  epmd -port "$epmd_port" -kill >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "=== starting RabbitMQ node $node (MQTT on 127.0.0.1:$mqtt_port)"
started=$(date +%s)
rabbit_env rabbitmq-server >"$work/server.out" 2>&1 &
server_pid=$!
ready=0
for _ in $(seq 1 180); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$mqtt_port") 2>/dev/null; then ready=1; break; fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.5
done
if [ "$ready" -ne 1 ]; then
  tail -30 "$work/server.out"; echo "rabbitmq: the node did not start"; exit 1
fi
echo "=== MQTT listener up after $(( $(date +%s) - started )) s"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
topic=zq/rabbit
mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -q 1 -c -i zq-rabbit-sub -t "$topic" \
  -t "$topic/probe" -F '%t %p' >"$work/received.txt" 2>&1 &
sub_pid=$!
for _ in $(seq 1 100); do
  mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -q 1 -t "$topic/probe" -m probe 2>/dev/null
  grep -q "^$topic/probe probe" "$work/received.txt" && break
  sleep 0.2
done
grep -q "^$topic/probe probe" "$work/received.txt" || fail "the subscriber did not start"

count=5000
queue=rabbit
seq -f 'm-%g' 1 "$count" | "$zq" put "$work" $queue --lines --raw >/dev/null || fail "put"
forward() {
  "$zq" forward "$work" $queue --broker "127.0.0.1:$mqtt_port" --topic "$topic" \
    >>"$work/forward.log" 2>&1 &
  fwd_pid=$!
}
received() { grep "^$topic " "$work/received.txt" | sed "s|^$topic ||"; }
forward
for _ in $(seq 1 300); do
  [ "$(received | wc -l)" -ge $((count / 4)) ] && break
  sleep 0.05
done
kill -KILL "$fwd_pid"; wait "$fwd_pid" 2>/dev/null
forward
for _ in $(seq 1 600); do
  [ "$(received | sort -u | wc -l)" -ge "$count" ] && break
  sleep 0.1
done
sleep 0.5
kill -INT "$fwd_pid"; wait "$fwd_pid" || fail "the forwarder did not end cleanly"
fwd_pid=""
got=$(received)
firsts=$(printf '%s\n' "$got" | awk 'NF && !seen[$0]++')
[ "$firsts" = "$(seq -f 'm-%g' 1 "$count")" ] ||
  fail "messages missing or out of order ($(printf '%s\n' "$firsts" | grep -c .) distinct of $count)"
dups=$(( $(printf '%s\n' "$got" | grep -c .) - $(printf '%s\n' "$firsts" | grep -c .) ))
echo "RabbitMQ: $count messages, $dups duplicates after the forwarder was killed once"
left=$("$zq" status "$work" $queue --json | sed -n 's/.*"message_count": *\([0-9]*\).*/\1/p')
[ "$left" = 0 ] || fail "$left messages left in the queue"
if [ "$failures" -ne 0 ]; then
  tail -5 "$work/forward.log"
  echo "rabbitmq: FAILED"
  exit 1
fi
echo "rabbitmq: ok"
