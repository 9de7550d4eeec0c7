#!/bin/sh
# The page under load in the real window: 500 servers, game downloads sending
# progress events, probes every 60 s for M minutes (10 by default; the run
# takes that long). Needs the test build, whose window WebDriver may drive:
#
#   cmake -S . -B build-test -DSORVEL_AUTOMATION=ON && cmake --build build-test -j6
#   bench/page.sh [BUILD_DIR] [--minutes M] [--servers N]
#
# Starts its own Xvfb when DISPLAY is unset; needs node, Xvfb, WebKitWebDriver.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(dirname "$here")/build-test
case "${1:-}" in
  ""|--*) ;;
  *) build=$1; shift ;;
esac
[ -x "$build/sorvel-launcher" ] || { echo "page.sh: no launcher in $build (build it with -DSORVEL_AUTOMATION=ON)" >&2; exit 1; }
[ -x "$build/tests/cdn_serve" ] || { echo "page.sh: no tests/cdn_serve in $build" >&2; exit 1; }
exec node "$here/page_bench.mjs" "$build/sorvel-launcher" "$build/tests/cdn_serve" "$@"
