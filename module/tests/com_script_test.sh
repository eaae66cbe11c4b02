#!/usr/bin/env bash
# Script clients and registration of ZqZovezoZurov.dll, under Wine in the
# build folder's prefix:
#   1. the DLL imports only system DLLs (no mingw runtime);
#   2. regsvr32 /s registers it; `wine reg query` sees the ProgIDs and the
#      threading model;
#   3. late_bound.vbs calls the three classes late-bound through the type
#      library and sees Err.Number, Err.Source and Err.Description; its
#      output must equal late_bound.expected;
#   4. a writer script and a reader script run as two processes through one
#      queue: the reader gets every message, in order;
#   5. state.vbs and state.js read the queue's state properties and use the
#      waiting receive late-bound; their outputs must equal state.expected
#      and state_js.expected;
#   6. two waiting readers (VBScript ReceiveText, JScript WaitForMessage and
#      ReceiveText) wait in their own processes while a writer process puts:
#      together they receive every message exactly once, each in put order.
# Usage: com_script_test.sh <build folder> <objdump>
set -u
build=$1
objdump=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
dll="$build/module/ZqZovezoZurov.dll"
run="$root/cmake/wine-run.sh"
export ZQ_WINE_BUILD_DIR="$build"
work=$(mktemp -d "$build/module/tests/script_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
winpath() { printf 'Z:%s' "$1" | tr '/' '\\'; }

# 1. Imports.
allowed='^(ADVAPI32|KERNEL32|msvcrt|ole32|OLEAUT32|SHELL32|USER32|GDI32|RPCRT4|WS2_32|VERSION|SHLWAPI|bcrypt|CRYPT32)\.dll$'
imports=$("$objdump" -p "$dll" | sed -n 's/^\s*DLL Name: //p')
[ -n "$imports" ] || fail "no imports read from $dll"
for name in $imports; do
  echo "$name" | grep -Eiq "$allowed" || fail "imports a non-system DLL: $name"
done

# 2. Registration.
"$run" regsvr32 /s "$(winpath "$dll")" || fail "regsvr32 /s exited with $?"
for progid in Writer Reader Queue; do
  out=$("$run" reg query "HKCR\\Quill.ZovezoZurov.$progid.1\\CLSID" 2>&1 | tr -d '\r')
  clsid=$(echo "$out" | grep -o '{[0-9A-Fa-f-]*}' | head -1)
  [ -n "$clsid" ] || { fail "no CLSID under Quill.ZovezoZurov.$progid.1: $out"; continue; }
  model=$("$run" reg query "HKCR\\CLSID\\$clsid\\InprocServer32" /v ThreadingModel 2>&1 | tr -d '\r')
  echo "$model" | grep -q 'ThreadingModel.*REG_SZ.*both' ||
    fail "ThreadingModel of $progid: $model"
done

# 3. Late-bound calls with error information.
queue="script_$$_$RANDOM"
folder="$work/queues"
mkdir -p "$folder"
cp "$here/scripts/late_bound.vbs" "$work/late_bound.vbs"
"$run" cscript //nologo "$(winpath "$work/late_bound.vbs")" "$queue" "$(winpath "$folder")" \
  >"$work/late_bound.out" 2>&1
tr -d '\r' <"$work/late_bound.out" >"$work/late_bound.txt"
if ! diff -u "$here/scripts/late_bound.expected" "$work/late_bound.txt"; then
  fail "late_bound.vbs output differs (above)"
fi

# 4. A writer process and a reader process through one queue. Each process
# gets its own copy of its script (Wine's script host opens it unshared).
queue="pair_$$_$RANDOM"
count=25
cp "$here/scripts/reader.vbs" "$work/reader.vbs"
cp "$here/scripts/writer.vbs" "$work/writer.vbs"
"$run" cscript //nologo "$(winpath "$work/reader.vbs")" "$queue" "$(winpath "$folder")" $count \
  >"$work/reader.out" 2>&1 &
reader=$!
"$run" cscript //nologo "$(winpath "$work/writer.vbs")" "$queue" "$(winpath "$folder")" $count \
  >"$work/writer.out" 2>&1 &
writer=$!
wait $writer || fail "writer script exited with $?: $(cat "$work/writer.out")"
wait $reader || fail "reader script exited with $?: $(cat "$work/reader.out")"
tr -d '\r' <"$work/reader.out" >"$work/reader.txt"
for i in $(seq 1 $count); do echo "script message $i"; done >"$work/reader.expected"
if ! diff -u "$work/reader.expected" "$work/reader.txt"; then
  fail "the reader did not get every message in order (above)"
fi

# 5. State properties and the waiting receive, from VBScript and JScript.
for script in state.vbs state.js; do
  queue="state_$$_$RANDOM"
  expected="$here/scripts/${script%.vbs}.expected"
  [ "$script" = state.js ] && expected="$here/scripts/state_js.expected"
  cp "$here/scripts/$script" "$work/$script"
  "$run" cscript //nologo "$(winpath "$work/$script")" "$queue" "$(winpath "$folder")" \
    >"$work/$script.out" 2>&1
  tr -d '\r' <"$work/$script.out" >"$work/$script.txt"
  if ! diff -u "$expected" "$work/$script.txt"; then
    fail "$script output differs (above)"
  fi
done

# 6. Two waiting readers share the messages of a writer in a third process.
queue="wait_$$_$RANDOM"
count=40
cp "$here/scripts/receive.vbs" "$work/receive.vbs"
cp "$here/scripts/receive.js" "$work/receive.js"
cp "$here/scripts/send.vbs" "$work/send.vbs"
"$run" cscript //nologo "$(winpath "$work/receive.vbs")" "$queue" "$(winpath "$folder")" \
  >"$work/receive_vbs.out" 2>&1 &
reader_vbs=$!
"$run" cscript //nologo "$(winpath "$work/receive.js")" "$queue" "$(winpath "$folder")" \
  >"$work/receive_js.out" 2>&1 &
reader_js=$!
sleep 2  # most likely both are waiting by now; either way they must get all
"$run" cscript //nologo "$(winpath "$work/send.vbs")" "$queue" "$(winpath "$folder")" $count 2 \
  >"$work/send.out" 2>&1 || fail "send.vbs exited with $?: $(cat "$work/send.out")"
wait $reader_vbs || fail "receive.vbs exited with $?: $(cat "$work/receive_vbs.out")"
wait $reader_js || fail "receive.js exited with $?: $(cat "$work/receive_js.out")"
for out in receive_vbs receive_js; do
  tr -d '\r' <"$work/$out.out" >"$work/$out.txt"
  sort -c "$work/$out.txt" 2>/dev/null || fail "$out did not receive in put order: $(cat "$work/$out.txt")"
done
for i in $(seq 1 $count); do printf 'wait message %03d\n' "$i"; done >"$work/receive.expected"
sort "$work/receive_vbs.txt" "$work/receive_js.txt" >"$work/receive.txt"
if ! diff -u "$work/receive.expected" "$work/receive.txt"; then
  fail "the waiting readers did not receive every message exactly once (above)"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all script checks passed"
