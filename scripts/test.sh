#!/usr/bin/env bash
# Runs every test of both builds on a fresh machine:
#   1. installs what is missing (scripts/setup.sh),
#   2. builds the native Linux engine with AddressSanitizer and
#      UndefinedBehaviorSanitizer and runs its tests,
#   3. cross-builds the 32-bit Windows DLL and its tests with mingw-w64 and
#      runs them under Wine,
# and ends with one line "tests: N passed, M failed". Exits non-zero when any
# build or test fails.
#
# Build folders: $ZQ_BUILD_DIR/native and $ZQ_BUILD_DIR/win32 (default
# <repository>/build), or ZQ_NATIVE_DIR / ZQ_WIN32_DIR when set; each keeps
# the logs of its configure, build and test steps (zq-*.log). Parallel jobs:
# ZQ_JOBS (default: the number of cores).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZQ_BUILD_DIR:-$root/build}
native_dir=${ZQ_NATIVE_DIR:-$build/native}
win32_dir=${ZQ_WIN32_DIR:-$build/win32}
jobs=${ZQ_JOBS:-$(nproc)}
started=$(date +%s)

bash "$root/scripts/setup.sh" || { echo "setup failed"; exit 1; }

status=0
passed=0
failed=0
broken=""

# The Windows tests share one wineserver per prefix. Stop it when the run
# ends, however it ends, so that no Wine process outlives the run (a CI job
# would otherwise wait for it).
wine_prefix="$win32_dir/wineprefix"
prefix_pid=""
stop_wine() {
  if [ -n "$prefix_pid" ]; then kill "$prefix_pid" 2>/dev/null; wait "$prefix_pid" 2>/dev/null; fi
  if [ -d "$wine_prefix" ] && command -v wineserver >/dev/null 2>&1; then
    WINEPREFIX="$wine_prefix" wineserver -k >/dev/null 2>&1 || true
  fi
}
trap stop_wine EXIT
trap 'exit 130' INT TERM

# run_build NAME DIR cmake-arguments...
run_build() {
  local name=$1 dir=$2; shift 2
  local t0=$(date +%s)
  mkdir -p "$dir"
  echo "=== $name: configure and build ($dir)"
  if ! cmake -S "$root" -B "$dir" "$@" >"$dir/zq-configure.log" 2>&1; then
    cat "$dir/zq-configure.log"; echo "=== $name: configure FAILED"
    status=1; broken="$broken $name"; return
  fi
  if [ "$name" = win32 ]; then
    # Create the Wine prefix (about 20 s the first time) while the build
    # runs, and before any test: tests started in parallel must not race to
    # create it.
    (ZQ_WINE_BUILD_DIR="$dir" WINEPREFIX="$wine_prefix" \
       bash "$root/cmake/wine-run.sh" cmd /c exit >"$dir/zq-wineprefix.log" 2>&1) &
    prefix_pid=$!
  fi
  local build_ok=1
  if ! cmake --build "$dir" -j "$jobs" >"$dir/zq-build.log" 2>&1; then
    build_ok=0
  fi
  if [ -n "$prefix_pid" ]; then
    if ! wait "$prefix_pid"; then
      cat "$dir/zq-wineprefix.log"; echo "=== $name: Wine prefix could not be created"
      prefix_pid=""; status=1; broken="$broken $name"; return
    fi
    prefix_pid=""
  fi
  if [ "$build_ok" -eq 0 ]; then
    grep -E -A6 'error:|undefined reference' "$dir/zq-build.log" | head -80
    echo "--- last lines of $dir/zq-build.log:"
    tail -15 "$dir/zq-build.log"; echo "=== $name: build FAILED"
    status=1; broken="$broken $name"; return
  fi
  echo "=== $name: built in $(( $(date +%s) - t0 )) s; tests"
  local log="$dir/zq-ctest.log"
  (cd "$dir" && WINEPREFIX="$wine_prefix" ctest --output-on-failure -j "$jobs" 2>&1) | tee "$log"
  local rc=${PIPESTATUS[0]}
  local total fails
  total=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$log" | tail -1)
  fails=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
  total=${total:-0}; fails=${fails:-0}
  if [ "$rc" -ne 0 ] || [ "$total" -eq 0 ]; then status=1; fi
  passed=$((passed + total - fails))
  failed=$((failed + fails))
  echo "=== $name: done in $(( $(date +%s) - t0 )) s"
}

# Debug (-O0 -g): the sanitizers find the same faults, with exact lines, and
# the compiler needs a tenth of the time it takes to optimise the
# instrumented test code.
run_build native "$native_dir" -DCMAKE_BUILD_TYPE=Debug -DZQ_SANITIZE=ON
# Release: debug information would make the mingw build far slower, and
# nothing reads it (Wine's debugger is off, see cmake/wine-run.sh).
run_build win32 "$win32_dir" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
stop_wine

echo "time: $(( $(date +%s) - started )) s"
[ -z "$broken" ] || echo "not built, so not tested:$broken"
echo "tests: $passed passed, $failed failed"
exit $status
