#!/usr/bin/env bash
# End-to-end tests of `zq forward` with a real Mosquitto (started here on a
# free loopback port, with persistence, stopped at the end) and
# mosquitto_sub as the consumer; natively, or the Windows zq.exe under Wine
# against the same kind of broker.
#   zq_forward_test.sh <zq program> [wine]
# Cases: usage errors (a table); N messages arrive in order exactly once and
# Ctrl-C ends the forwarder cleanly; a broker that breaks the protocol gets
# a clean error; natively also: the broker stopped and started mid-run, the
# forwarder killed (SIGKILL) and started again, and the broker down at the
# start while puts go on. Duplicates are counted and shown.
set -u
zq=$1
mode=${2:-native}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
PATH=$PATH:/usr/sbin
work=$(mktemp -d "${TMPDIR:-/tmp}/zq_forward_test.XXXXXX")
failures=0
broker_pid=""
sub_pid=""
fwd_pid=""
fake_pid=""
cleanup() {
  for p in $fwd_pid $sub_pid $fake_pid $broker_pid; do kill "$p" 2>/dev/null; done
  for p in $fwd_pid $sub_pid $fake_pid $broker_pid; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

if [ "$mode" = wine ]; then
  dir=$(printf 'Z:%s' "$work" | tr '/' '\\')
  run() { "$root/cmake/wine-run.sh" "$zq" "$@"; }
else
  dir=$work
  run() { "$zq" "$@"; }
fi
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {  # PORT: until it takes connections (10 s)
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# ---- The broker --------------------------------------------------------------
port=$(free_port)
cat >"$work/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence true
persistence_location $work/
autosave_interval 1
max_queued_messages 0
user root
log_dest stdout
CONF
start_broker() {
  mosquitto -c "$work/mosquitto.conf" >>"$work/mosquitto.log" 2>&1 &
  broker_pid=$!
  wait_port "$port" || { echo "mosquitto did not start:"; cat "$work/mosquitto.log"; exit 1; }
}
stop_broker() {  # SIGTERM: it saves its sessions and queued messages
  kill "$broker_pid" 2>/dev/null; wait "$broker_pid" 2>/dev/null; broker_pid=""
}
start_broker

# A subscriber with a persistent session on TOPIC (and TOPIC/probe, to know
# when it listens); payloads go to $work/TOPIC.txt, one per line.
subscribe() {
  local topic=$1
  mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -c -i "sub-$topic" -t "$topic" \
    -t "$topic/probe" -F '%t %p' >"$work/$topic.txt" 2>&1 &
  sub_pid=$!
  for _ in $(seq 1 100); do
    mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t "$topic/probe" -m probe 2>/dev/null
    grep -q "^$topic/probe probe" "$work/$topic.txt" && return 0
    sleep 0.1
  done
  fail "the subscriber on $topic did not start"
}
received() { grep "^$1 " "$work/$1.txt" | sed "s/^$1 //"; }
wait_received() {  # TOPIC COUNT SECONDS
  for _ in $(seq 1 $(($3 * 10))); do
    [ "$(received "$1" | sort -u | wc -l)" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
# Every message m-1..m-N arrived, first arrivals in order; prints the
# number of duplicates.
check_all_in_order() {  # TOPIC N
  local got firsts dups
  got=$(received "$1")
  firsts=$(printf '%s\n' "$got" | awk 'NF && !seen[$0]++')
  if [ "$firsts" != "$(seq -f 'm-%g' 1 "$2")" ]; then
    fail "$1: messages missing or out of order ($(printf '%s\n' "$firsts" | wc -l) distinct of $2)"
  fi
  dups=$(( $(printf '%s\n' "$got" | grep -c .) - $(printf '%s\n' "$firsts" | grep -c .) ))
  echo "$1: $2 messages, $dups duplicates"
}
count_of() {  # QUEUE: its message count
  run status "$dir" "$1" --json 2>/dev/null | tr -d '\r' |
    sed -n 's/.*"message_count": *\([0-9]*\).*/\1/p' | head -1
}
wait_empty() {  # QUEUE SECONDS
  for _ in $(seq 1 $(($2 * 5))); do
    [ "$(count_of "$1")" = 0 ] && return 0
    sleep 0.2
  done
  return 1
}
put_messages() {  # QUEUE FROM TO [create options]
  local q=$1 from=$2 to=$3; shift 3
  seq -f 'm-%g' "$from" "$to" | run put "$dir" "$q" --lines --raw "$@" >/dev/null ||
    fail "put into $q"
}
start_forwarder() {  # QUEUE TOPIC [options]
  local q=$1 topic=$2; shift 2
  # Started directly (not through a function), so that $! is the program
  # itself (wine-run.sh ends in exec wine) and signals reach it.
  if [ "$mode" = wine ]; then
    "$root/cmake/wine-run.sh" "$zq" forward "$dir" "$q" --broker "127.0.0.1:$port" \
      --topic "$topic" "$@" >>"$work/forward-$q.log" 2>&1 &
  else
    "$zq" forward "$dir" "$q" --broker "127.0.0.1:$port" --topic "$topic" "$@" \
      >>"$work/forward-$q.log" 2>&1 &
  fi
  fwd_pid=$!
}
stop_forwarder() {  # SIGNAL: the forwarder's exit code
  kill -"$1" "$fwd_pid" 2>/dev/null
  wait "$fwd_pid" 2>/dev/null
  local code=$?
  fwd_pid=""
  return $code
}

# ---- Usage -------------------------------------------------------------------
while IFS='|' read -r want args expect; do
  want=${want// /}; args=${args# }; args=${args% }; expect=${expect# }
  args=${args//@DIR/$dir}
  # shellcheck disable=SC2086
  out=$(run forward $args </dev/null 2>&1); code=$?
  out=$(printf '%s' "$out" | tr -d '\r' | tr '\n' ' ')
  [ "$code" = "$want" ] || fail "zq forward $args: exit $code, expected $want: $out"
  printf '%s' "$out" | grep -Eq -- "$expect" || fail "zq forward $args: '$out' does not match /$expect/"
done <<CASES
2 | @DIR q | --broker is required
2 | @DIR q --broker h | --topic is required
2 | @DIR q --broker h:0 --topic t | --broker must be HOST or HOST:PORT
2 | @DIR q --broker h:x --topic t | --broker must be
2 | @DIR q --broker h --topic a/# | wildcard
2 | @DIR q --broker h --topic t --window 0 | --window must be a whole number of at least 1
2 | @DIR q --broker h --topic t --window 70000 | window must be 1 to 65535
2 | @DIR q --broker h --topic t --password-file f | --password-file needs --user
2 | @DIR q --broker h --topic t --keepalive 1.5 | --keepalive must be a whole number
2 | @DIR q --broker h --topic t --bogus | unknown option --bogus
0 | --help | usage: zq forward FOLDER NAME .*One forwarder per queue
1 | @DIR ghost --broker 127.0.0.1:$port --topic t | Queue ghost does not exist
1 | @DIR q --broker h --topic t --user u --password-file @DIR/none | cannot read
CASES

# ---- N messages arrive in order, once; Ctrl-C ends the forwarder cleanly ----
subscribe plain
put_messages plain 1 500 --queue-size 8192 --max-message 64
start_forwarder plain plain --window 16 --progress
wait_empty plain 60 || fail "plain: the queue did not empty"
wait_received plain 500 30 || fail "plain: not all messages arrived"
sleep 0.3
# (Under Wine, SIGINT becomes the console's Ctrl-C event.)
stop_forwarder INT || fail "plain: the forwarder did not end with 0 on SIGINT"
grep -q "stopped after forwarding 500 messages" "$work/forward-plain.log" ||
  fail "plain: no clean stop in the log: $(cat "$work/forward-plain.log")"

grep -q "connected to MQTT broker" "$work/forward-plain.log" ||
  fail "plain: no connection in the log"
dups=$(check_all_in_order plain 500)
echo "$dups"
case "$dups" in *" 0 duplicates") ;; *) fail "plain: duplicates without a failure" ;; esac
kill "$sub_pid" 2>/dev/null; wait "$sub_pid" 2>/dev/null; sub_pid=""

# ---- A broker that breaks the protocol ----------------------------------------
fake_port=$(free_port)
python3 - "$fake_port" >"$work/fake.log" 2>&1 <<'PY' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(4)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    c.recv(4096)
    c.sendall(b"\x20\x03\x00\x00\x00")  # a CONNACK one byte too long
    c.recv(4096)
    c.close()
PY
fake_pid=$!
wait_port "$fake_port" || fail "the fake broker did not start"
put_messages bad 1 5
start=$(date +%s)
out=$(run forward "$dir" bad --broker "127.0.0.1:$fake_port" --topic t 2>&1)
code=$?
[ "$code" = 1 ] || fail "malformed broker: exit $code, expected 1: $out"
printf '%s' "$out" | grep -q "malformed CONNACK: remaining length 3, expected 2" ||
  fail "malformed broker: unclear error: $out"
[ $(( $(date +%s) - start )) -le 15 ] || fail "malformed broker: took too long"
[ "$(count_of bad)" = 5 ] || fail "malformed broker: messages left the queue"
kill "$fake_pid" 2>/dev/null; wait "$fake_pid" 2>/dev/null; fake_pid=""

if [ "$mode" != wine ]; then
  # ---- The broker stopped and started again mid-run ------------------------
  subscribe restart
  put_messages restart 1 20000 --queue-size 1048576 --max-message 64
  start_forwarder restart restart
  for _ in $(seq 1 200); do
    [ "$(received restart | wc -l)" -ge 2000 ] && break
    sleep 0.05
  done
  left=$(count_of restart)
  stop_broker
  sleep 1
  start_broker
  [ "${left:-0}" -gt 0 ] || fail "restart: the broker was restarted after the end"
  wait_empty restart 60 || fail "restart: the queue did not empty"
  wait_received restart 20000 60 || fail "restart: not all messages arrived"
  sleep 0.5
  stop_forwarder TERM || fail "restart: the forwarder did not end with 0 on SIGTERM"
  grep -q "connection lost" "$work/forward-restart.log" ||
    fail "restart: the forwarder did not notice the restart"
  check_all_in_order restart 20000
  kill "$sub_pid" 2>/dev/null; wait "$sub_pid" 2>/dev/null; sub_pid=""

  # ---- The forwarder killed (SIGKILL) and started again --------------------
  subscribe killed
  put_messages killed 1 20000 --queue-size 1048576 --max-message 64
  start_forwarder killed killed
  for _ in $(seq 1 200); do
    [ "$(received killed | wc -l)" -ge 2000 ] && break
    sleep 0.05
  done
  stop_forwarder KILL
  [ "$(count_of killed)" -gt 0 ] || fail "killed: the forwarder was killed after the end"
  start_forwarder killed killed
  wait_empty killed 60 || fail "killed: the queue did not empty"
  wait_received killed 20000 60 || fail "killed: not all messages arrived"
  sleep 0.5
  stop_forwarder INT || fail "killed: no clean end"
  check_all_in_order killed 20000
  kill "$sub_pid" 2>/dev/null; wait "$sub_pid" 2>/dev/null; sub_pid=""

  # ---- The broker down at the start: puts go on, all arrive later ----------
  subscribe down
  stop_broker
  put_messages down 1 10 --queue-size 4096 --max-message 64
  start_forwarder down down --window 8
  put_messages down 11 1500
  sleep 1
  state=$("$zq" status "$dir" down --json | sed -n 's/.*"state": *"\([a-z]*\)".*/\1/p')
  [ "$state" = overflow ] || fail "down: the queue did not spill while the broker was down ($state)"
  [ "$(count_of down)" = 1500 ] || fail "down: messages left the queue while the broker was down"
  grep -q "trying again in" "$work/forward-down.log" || fail "down: no retry in the log"
  start_broker
  wait_empty down 60 || fail "down: the queue did not empty: $(tail -3 "$work/forward-down.log")"
  wait_received down 1500 60 || fail "down: not all messages arrived"
  sleep 0.3
  stop_forwarder INT || fail "down: no clean end"
  check_all_in_order down 1500
fi

if [ "$failures" -ne 0 ]; then
  echo "--- forwarder logs:"; tail -n 5 "$work"/forward-*.log
  echo "zq forward tests ($mode): $failures failed"
  exit 1
fi
echo "zq forward tests ($mode): all passed"
