#!/usr/bin/env bash
# Runs every test of both builds on a fresh machine:
#   1. installs what is missing (scripts/setup.sh),
#   2. builds the native Linux engine with AddressSanitizer and
#      UndefinedBehaviorSanitizer and runs its tests,
#   3. cross-builds the 32-bit Windows DLL and its tests with mingw-w64 and
#      runs them under Wine,
# and ends with one line "tests: N passed, M failed". Exits non-zero when any
# build or test fails.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZQ_BUILD_DIR:-$root/build}
jobs=${ZQ_JOBS:-$(nproc)}

bash "$root/scripts/setup.sh" || { echo "setup failed"; exit 1; }

status=0
passed=0
failed=0

run_build() {
  local name=$1; shift
  local dir="$build/$name"
  echo "=== $name: configure and build"
  if ! cmake -S "$root" -B "$dir" "$@" >"$dir.configure.log" 2>&1; then
    mkdir -p "$dir"; cat "$dir.configure.log"; echo "=== $name: configure FAILED"; status=1; return
  fi
  if ! cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1; then
    tail -60 "$dir.build.log"; echo "=== $name: build FAILED"; status=1; return
  fi
  echo "=== $name: tests"
  local log="$dir.ctest.log"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" 2>&1) | tee "$log"
  local rc=${PIPESTATUS[0]}
  local total fails
  total=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$log" | tail -1)
  fails=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
  total=${total:-0}; fails=${fails:-0}
  if [ "$rc" -ne 0 ] || [ "$total" -eq 0 ]; then status=1; fi
  passed=$((passed + total - fails))
  failed=$((failed + fails))
}

mkdir -p "$build"
run_build native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_SANITIZE=ON
run_build win32 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"

echo "tests: $passed passed, $failed failed"
exit $status
