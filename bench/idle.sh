#!/bin/sh
# The launcher at rest (slideshow on and off, minimised, game running)
# against a bare WebKitGTK window, in turn in one run. Needs the test build:
#
#   cmake -S . -B build-test -DSORVEL_AUTOMATION=ON && cmake --build build-test -j4
#   bench/idle.sh [BUILD_DIR] [--rounds N] [--seconds S] [--state-seconds S]
#
# Starts its own Xvfb when DISPLAY is unset; needs node, Xvfb, WebKitWebDriver.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(dirname "$here")/build-test
case "${1:-}" in
  ""|--*) ;;
  *) build=$1; shift ;;
esac
for f in sorvel-launcher bench/bare_channel bench/iconifier; do
  [ -x "$build/$f" ] || { echo "idle.sh: no $f in $build (build it with -DSORVEL_AUTOMATION=ON)" >&2; exit 1; }
done
exec node "$here/idle_bench.mjs" "$build/sorvel-launcher" "$build/bench/bare_channel" "$build/bench/iconifier" "$@"
