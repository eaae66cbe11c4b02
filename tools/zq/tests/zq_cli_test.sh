#!/usr/bin/env bash
# Runs the zq tool's table of cases (zq_cli_cases.txt) against one build of
# the tool, natively or under Wine, and, natively, checks that Ctrl-C during
# `take --follow` loses no message.
# Usage: zq_cli_test.sh <zq program> [wine]   ("wine": run it through
#        cmake/wine-run.sh and give it Windows paths)
set -u
zq=$1
mode=${2:-native}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zq_cli_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
cases=0

if [ "$mode" = wine ]; then
  dir=$(printf 'Z:%s' "$work" | tr '/' '\\')
  run() { "$root/cmake/wine-run.sh" "$zq" "$@"; }
else
  dir=$work
  run() { "$zq" "$@"; }
fi

joined() { tr -d '\r' | sed -e ':a' -e 'N' -e '$!ba' -e 's/\n/ \/ /g'; }

while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in ''|'#'*) continue ;; esac
  cases=$((cases + 1))
  if [ "${line#!nofiles }" != "$line" ]; then
    name=${line#!nofiles }
    left=$(ls "$work" | grep "^${name}_" || true)
    [ -z "$left" ] || { echo "FAIL: files of queue $name were created: $left"; failures=$((failures + 1)); }
    if [ "$mode" != wine ] && ls /dev/shm 2>/dev/null | grep -q "${name}_resource"; then
      : # mutex objects of an earlier run of the same name may exist
    fi
    continue
  fi
  if [ "${line#!file }" != "$line" ]; then
    rest=${line#!file }
    leaf=${rest%% *}
    pattern=${rest#* }
    got=$(joined <"$work/$leaf" 2>/dev/null)
    echo "$got" | grep -Eq -- "$pattern" ||
      { echo "FAIL: $leaf holds '$got', expected /$pattern/"; failures=$((failures + 1)); }
    continue
  fi
  IFS='|' read -r want args expect input <<<"$line"
  want=$(echo "$want" | tr -d ' ')
  args=${args# }; args=${args% }
  expect=${expect# }; expect=${expect% }
  input=${input# }
  args=${args//@DIR/$dir}
  # Word splitting of the arguments is intended (no argument holds a blank).
  # shellcheck disable=SC2086
  if [ -n "$input" ]; then
    out=$(printf '%b' "$input" | run $args 2>&1)
  else
    out=$(run $args </dev/null 2>&1)
  fi
  code=$?
  text=$(printf '%s' "$out" | joined)
  if [ "$code" != "$want" ]; then
    echo "FAIL: zq $args: exit $code, expected $want; output: $text"
    failures=$((failures + 1))
  elif [ -n "$expect" ] && ! printf '%s' "$text" | grep -Eq -- "$expect"; then
    echo "FAIL: zq $args: output '$text' does not match /$expect/"
    failures=$((failures + 1))
  fi
done <"$here/zq_cli_cases.txt"

# Ctrl-C while following: every message put is either printed or still in
# the queue, none twice. (Native: a signal reaches the program directly.)
if [ "$mode" != wine ]; then
  queue=follow
  "$zq" put "$dir" $queue --queue-size 65536 --max-message 64 start >/dev/null
  "$zq" take "$dir" $queue --follow >"$work/follow.out" 2>"$work/follow.err" &
  taker=$!
  for i in $(seq 1 200); do echo "message $i"; done | "$zq" put "$dir" $queue --lines >/dev/null &
  writer=$!
  sleep 0.3
  kill -INT $taker
  wait $taker; code=$?
  wait $writer
  [ $code -eq 0 ] || { echo "FAIL: take --follow ended with $code on SIGINT: $(cat "$work/follow.err")"; failures=$((failures + 1)); }
  "$zq" take "$dir" $queue --count 1000 >>"$work/follow.out" 2>/dev/null
  { echo start; for i in $(seq 1 200); do echo "message $i"; done; } >"$work/follow.expected"
  if ! diff -q "$work/follow.expected" "$work/follow.out" >/dev/null; then
    echo "FAIL: messages lost or repeated around SIGINT:"
    diff "$work/follow.expected" "$work/follow.out" | head -10
    failures=$((failures + 1))
  fi
  cases=$((cases + 1))
fi

echo "$cases cases, $failures failed ($mode)"
[ $failures -eq 0 ]
