#!/bin/sh
# The command channel: the launcher's sync command from its main page
# against a bare WebKitGTK window that answers at once, in turn in one run.
#
#   cmake -S . -B build-test -DSORVEL_AUTOMATION=ON && cmake --build build-test -j4
#   bench/channel.sh [BUILD_DIR] [--rounds N] [--batches N]
#
# Starts its own Xvfb when DISPLAY is unset; needs node, Xvfb, WebKitWebDriver.
set -eu
. "$(dirname "$0")/window_bench.sh"
need sorvel-launcher bench/bare_channel
exec node "$here/channel_bench.mjs" "$build/sorvel-launcher" "$build/bench/bare_channel" "$@"
