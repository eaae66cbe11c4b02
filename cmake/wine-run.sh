#!/usr/bin/env bash
# Runs a Windows program under Wine in the build folder's own prefix.
# WINEPREFIX may be set by the caller; otherwise it is <build>/wineprefix,
# found from ZQ_WINE_BUILD_DIR or the current folder (CTest runs tests from
# inside the build tree).
set -u
if [ -z "${WINEPREFIX:-}" ]; then
  dir=${ZQ_WINE_BUILD_DIR:-$PWD}
  while [ "$dir" != "/" ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ -f "$dir/CMakeCache.txt" ] || dir=$PWD
  export WINEPREFIX="$dir/wineprefix"
fi
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
exec wine "$@"
