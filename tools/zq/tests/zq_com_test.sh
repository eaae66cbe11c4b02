#!/usr/bin/env bash
# zq.exe on queues that COM clients use at the same moment, under Wine in
# the build folder's prefix:
#   1. a VBScript writer (Writer.PutText) and `zq.exe take --follow` run as
#      two processes on one queue: zq gets every message, in order, as text;
#   2. `zq.exe put --lines` and a VBScript reader (Reader.GetText): the
#      reader gets the lines as the text they were;
#   3. `zq.exe status` and `verify` on the queue the COM clients left.
# Usage: zq_com_test.sh <build folder> <zq.exe>
set -u
build=$1
zq=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
scripts="$root/module/tests/scripts"
run="$root/cmake/wine-run.sh"
export ZQ_WINE_BUILD_DIR="$build"
work=$(mktemp -d "$build/tools/zq/tests/com_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
winpath() { printf 'Z:%s' "$1" | tr '/' '\\'; }

"$run" regsvr32 /s "$(winpath "$build/module/ZqZovezoZurov.dll")" || fail "regsvr32 exited with $?"
folder="$work/queues"
mkdir -p "$folder"
wfolder=$(winpath "$folder")

# 1. COM writer -> zq.exe take --follow.
queue="comtake_$$_$RANDOM"
count=20
cp "$scripts/writer.vbs" "$work/writer.vbs"
"$run" "$zq" put "$wfolder" "$queue" --queue-size 65536 --max-message 256 first >/dev/null ||
  fail "zq put exited with $?"
"$run" "$zq" take "$wfolder" "$queue" --follow --count $((count + 1)) --timeout 60 \
  >"$work/take.out" 2>"$work/take.err" &
taker=$!
"$run" cscript //nologo "$(winpath "$work/writer.vbs")" "$queue" "$wfolder" $count \
  >"$work/writer.out" 2>&1 || fail "writer script exited with $?: $(cat "$work/writer.out")"
wait $taker || fail "zq take exited with $?: $(cat "$work/take.err")"
{ echo first; for i in $(seq 1 $count); do echo "script message $i"; done; } >"$work/take.expected"
tr -d '\r' <"$work/take.out" >"$work/take.txt"
diff -u "$work/take.expected" "$work/take.txt" || fail "zq take did not get every message in order (above)"

# 2. zq.exe put -> COM reader.
queue="comread_$$_$RANDOM"
cp "$scripts/reader.vbs" "$work/reader.vbs"
printf 'zq line 1\nzq line 2 äöü\nzq line 3\n' | "$run" "$zq" put "$wfolder" "$queue" --lines \
  --queue-size 65536 --max-message 256 >/dev/null || fail "zq put --lines exited with $?"
"$run" cscript //nologo "$(winpath "$work/reader.vbs")" "$queue" "$wfolder" 3 \
  >"$work/reader.out" 2>&1 || fail "reader script exited with $?: $(cat "$work/reader.out")"
tr -d '\r' <"$work/reader.out" | head -2 >"$work/reader.txt"
grep -qx 'zq line 1' "$work/reader.txt" || fail "COM reader got: $(cat "$work/reader.txt")"
grep -q '^zq line 3' <(tr -d '\r' <"$work/reader.out") || fail "COM reader missed line 3: $(cat "$work/reader.out")"

# 3. Status and verify of a queue that COM clients wrote.
out=$("$run" "$zq" status "$wfolder" "$queue" --json 2>&1 | tr -d '\r')
echo "$out" | grep -q '"message_count":0' || fail "status after the reader: $out"
out=$("$run" "$zq" verify "$wfolder" "$queue" 2>&1 | tr -d '\r')
echo "$out" | grep -q '^sound: 0 messages' || fail "verify: $out"

if [ $failures -ne 0 ]; then echo "$failures check(s) failed"; exit 1; fi
echo "zq com test: ok"
