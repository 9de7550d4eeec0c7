#!/bin/sh
# The command channel: the launcher's sync command from its main page
# against a bare WebKitGTK window that answers at once, in turn in one run.
#
#   cmake -S . -B build-test -DSORVEL_AUTOMATION=ON && cmake --build build-test -j4
#   bench/channel.sh [BUILD_DIR] [--rounds N] [--batches N]
#
# Starts its own Xvfb when DISPLAY is unset; needs node, Xvfb, WebKitWebDriver.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(dirname "$here")/build-test
case "${1:-}" in
  ""|--*) ;;
  *) build=$1; shift ;;
esac
for f in sorvel-launcher bench/bare_channel ; do
  [ -x "$build/$f" ] || { echo "channel.sh: no $f in $build (build it with -DSORVEL_AUTOMATION=ON)" >&2; exit 1; }
done
exec node "$here/channel_bench.mjs" "$build/sorvel-launcher" "$build/bench/bare_channel" "$@"
