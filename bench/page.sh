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
. "$(dirname "$0")/window_bench.sh"
need sorvel-launcher tests/cdn_serve
exec node "$here/page_bench.mjs" "$build/sorvel-launcher" "$build/tests/cdn_serve" "$@"
