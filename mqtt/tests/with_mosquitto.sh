#!/usr/bin/env bash
# Runs a command with a private Mosquitto broker on a free loopback port,
# its address in ZQ_TEST_MOSQUITTO ("127.0.0.1:PORT"), and stops the broker
# when the command ends, however it ends. The Windows test programs run
# under Wine through this (a Windows program cannot start a Linux process);
# the native ones start their brokers themselves.
#   with_mosquitto.sh COMMAND [ARGS...]
set -u
PATH=$PATH:/usr/sbin
dir=$(mktemp -d "${TMPDIR:-/tmp}/zq-mosquitto.XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

ready=0
for attempt in 1 2 3 4 5; do
  port=$(free_port)
  cat >"$dir/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence false
user root
log_dest stdout
CONF
  mosquitto -c "$dir/mosquitto.conf" >"$dir/mosquitto.log" 2>&1 &
  pid=$!
  # Ready when the port takes connections (about a second at most).
  for i in $(seq 1 100); do
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then ready=1; break; fi
    sleep 0.1
  done
  [ "$ready" -eq 1 ] && break
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=""
done
if [ "$ready" -ne 1 ]; then
  echo "with_mosquitto: the broker did not start"; cat "$dir/mosquitto.log"
  exit 1
fi
export ZQ_TEST_MOSQUITTO="127.0.0.1:$port"
"$@"
