#!/bin/sh
# verify_game_files with a checksum list at its bound from the real window's
# page, with one and two listeners, against the same verification whose
# events go nowhere (see verify_events_bench.mjs).
#
#   cmake -S . -B build-test -DSORVEL_AUTOMATION=ON && cmake --build build-test -j4
#   bench/verify_events.sh [BUILD_DIR] [--rounds N] [--files N] [--after S] [--cache DIR]
#
# Starts its own Xvfb when DISPLAY is unset; needs node, Xvfb, WebKitWebDriver.
# The first run writes 262,144 files of 512 bytes (about 1 GiB on disk)
# under bench/.cache/.
set -eu
. "$(dirname "$0")/window_bench.sh"
need sorvel-launcher bench/verify_reference
exec node "$here/verify_events_bench.mjs" "$build/sorvel-launcher" "$build/bench/verify_reference" "$@"
