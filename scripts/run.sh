#!/usr/bin/env bash
# Runs the product end to end on this machine:
#   1. installs what is missing (scripts/setup.sh),
#   2. builds the 32-bit ZqZovezoZurov.dll and the example client,
#   3. registers the DLL (and the e-mail component ZqMailer.dll) in a Wine
#      prefix inside the build folder,
#   4. runs a writer client (VBScript under cscript) and a reader client
#      (C++, zq_client.exe) as two processes through one queue,
#   5. prints the queue's state before and after, and the operator's view of
#      it (zq.exe status).
# Usage: scripts/run.sh [message count]   (default 10)
# ZQ_BUILD_DIR chooses the build root (default <repo>/build); the Windows
# build goes to its win32 folder, shared with scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-10}
build=${ZQ_BUILD_DIR:-$root/build}/win32
jobs=${ZQ_JOBS:-2}

bash "$root/scripts/setup.sh"

echo "=== build ($build)"
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release >"$build/run.configure.log" 2>&1 ||
  { cat "$build/run.configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" --target ZqZovezoZurov ZqMailer zq_client zq_tool \
  >"$build/run.build.log" 2>&1 || { tail -40 "$build/run.build.log"; exit 1; }

export ZQ_WINE_BUILD_DIR=$build           # prefix: $build/wineprefix
wine_run="$root/cmake/wine-run.sh"
winpath() { printf 'Z:%s' "$1" | tr '/' '\\'; }

echo "=== register ZqZovezoZurov.dll"
"$wine_run" regsvr32 /s "$(winpath "$build/module/ZqZovezoZurov.dll")"
# The e-mail component that sends the overflow notices (used only when a
# queue is given an e-mail sender, server and recipients).
echo "=== register ZqMailer.dll"
"$wine_run" regsvr32 /s "$(winpath "$build/mailer/com/ZqMailer.dll")"

folder="$build/run-queues"
mkdir -p "$folder"
queue="run_demo"
client="$build/module/zq_client.exe"
work=$(mktemp -d "$build/run.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Wine's script host opens a script without sharing: one copy per process.
cp "$root/module/tests/scripts/writer.vbs" "$work/writer.vbs"

echo "=== state before"
"$wine_run" "$client" state "$queue" "$(winpath "$folder")"

echo "=== writer (cscript writer.vbs) and reader (zq_client read), $count messages"
"$wine_run" "$client" read "$queue" "$(winpath "$folder")" "$count" 60 >"$work/reader.out" 2>&1 &
reader=$!
"$wine_run" cscript //nologo "$(winpath "$work/writer.vbs")" "$queue" "$(winpath "$folder")" "$count" \
  >"$work/writer.out" 2>&1 &
writer=$!
status=0
wait $writer || status=1
wait $reader || status=1
tr -d '\r' <"$work/writer.out"
tr -d '\r' <"$work/reader.out"

echo "=== state after"
"$wine_run" "$client" state "$queue" "$(winpath "$folder")" || status=1
echo "=== zq status (the operator's tool)"
"$wine_run" "$build/tools/zq/zq.exe" status "$(winpath "$folder")" "$queue" | tr -d '\r' || status=1
[ $status -eq 0 ] && echo "run: ok" || echo "run: FAILED"
exit $status
