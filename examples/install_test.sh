#!/usr/bin/env bash
# Installs the native build into a fresh prefix (cmake --install), builds
# examples/ against it with find_package(zq) like another project, runs the
# example program, and checks that the installed zq tool runs.
# Usage: install_test.sh <build folder> [build type]
set -eu
build=$1
type=${2:-Debug}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zq_install_test.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
for f in include/zq/zq.h include/zq/queue.h lib/cmake/zq/zqConfig.cmake bin/zq; do
  [ -e "$work/prefix/$f" ] || { echo "not installed: $f"; ls -R "$work/prefix"; exit 1; }
done
ls "$work/prefix"/lib*/libzq.a "$work/prefix"/lib*/libzqengine.a >/dev/null

cmake -S "$here" -B "$work/example" -DCMAKE_BUILD_TYPE="$type" \
  -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/example" -j2 >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; exit 1; }
mkdir "$work/queues"
out=$("$work/example/zq_example" "$work/queues")
expected=$'hello\ntext for a COM reader'
[ "$out" = "$expected" ] || { echo "example printed: $out"; exit 1; }
"$work/prefix/bin/zq" status "$work/queues" example | grep -q '^messages  *0$' ||
  { echo "installed zq status failed"; exit 1; }
echo "install test: ok"
