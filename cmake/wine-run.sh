#!/usr/bin/env bash
# Runs a Windows program under 32-bit Wine in the build folder's own prefix
# (CMAKE_CROSSCOMPILING_EMULATOR of the win32 build, so CTest runs every
# Windows test program through it).
#
# WINEPREFIX may be set by the caller; otherwise it is <build>/wineprefix,
# found from ZQ_WINE_BUILD_DIR or the current folder (CTest runs tests from
# inside the build tree).
#
# Before the program starts, and under a lock so that programs started in
# parallel neither race nor wait for each other's work:
#   * the first use of a prefix creates it (wineboot, ~20 s; scripts/test.sh
#     does this before CTest starts);
#   * the wineserver of the prefix is started unless it runs already, with
#     its output and that of Wine's service processes sent to /dev/null. A
#     server started by the program itself would inherit the program's
#     stdout and stderr and keep them open for as long as it lives, so CTest
#     would wait for the end of every Wine process in the prefix before it
#     saw the test end. The server stays ZQ_WINESERVER_PERSIST seconds (60)
#     after the last program; `wineserver -k` stops it at once.
#
# The exit code is the program's: Wine turns a crash (unhandled exception)
# into a non-zero code (5 for an access violation, 253 for a stack overflow,
# 3 for abort), and an exit code whose low byte is 0 into 1, so a Windows
# program that fails never reads as success. A program that hangs is stopped
# by CTest's TIMEOUT (cmake/ZqTesting.cmake).
set -u
if [ -z "${WINEPREFIX:-}" ]; then
  dir=${ZQ_WINE_BUILD_DIR:-$PWD}
  while [ "$dir" != "/" ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ -f "$dir/CMakeCache.txt" ] || dir=$PWD
  export WINEPREFIX="$dir/wineprefix"
fi
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko install prompts while the prefix is created, and no
# debugger on a crash: Wine prints the fault in one line and the program ends
# at once with a failing code (the debugger takes seconds per crash and may
# wait for input). ZQ_WINE_DEBUGGER=1 brings it back for a backtrace.
if [ -z "${WINEDLLOVERRIDES:-}" ]; then
  WINEDLLOVERRIDES="mscoree,mshtml="
  [ "${ZQ_WINE_DEBUGGER:-0}" = 1 ] || WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winedbg.exe=d"
  export WINEDLLOVERRIDES
fi
# No windows and no dialogs: everything runs on the console.
export DISPLAY=

mkdir -p "$WINEPREFIX" || exit 1
(
  flock 9
  if [ ! -f "$WINEPREFIX/.zq-ready" ]; then
    wineboot -i </dev/null >/dev/null 2>&1 9>&- || true
    wineserver -w </dev/null >/dev/null 2>&1 9>&- || true
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "wine-run.sh: could not create the Wine prefix $WINEPREFIX" >&2
      exit 1
    fi
    touch "$WINEPREFIX/.zq-ready"
  fi
  # Succeeds only when no server runs for this prefix yet (a second server
  # exits at once). The first program then brings up Wine's services, with
  # no terminal and no pipe of ours. Nothing started here may inherit the
  # lock (fd 9), or the lock would live as long as the server.
  if wineserver -p"${ZQ_WINESERVER_PERSIST:-60}" </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX.lock" || exit 1
exec wine "$@"
