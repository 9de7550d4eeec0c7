#!/bin/sh
# The launcher at rest (slideshow on and off, minimised, game running)
# against a bare WebKitGTK window, in turn in one run. Needs the test build:
#
#   cmake -S . -B build-test -DSORVEL_AUTOMATION=ON && cmake --build build-test -j4
#   bench/idle.sh [BUILD_DIR] [--rounds N] [--seconds S] [--state-seconds S]
#
# Starts its own Xvfb when DISPLAY is unset; needs node, Xvfb, WebKitWebDriver.
set -eu
. "$(dirname "$0")/window_bench.sh"
need sorvel-launcher bench/bare_channel bench/iconifier
exec node "$here/idle_bench.mjs" "$build/sorvel-launcher" "$build/bench/bare_channel" "$build/bench/iconifier" "$@"
