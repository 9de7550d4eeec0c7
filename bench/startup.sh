#!/bin/sh
# Start-up and footprint of the launcher against a bare WebKitGTK 4.1 window
# loading a one-line page, side by side in one run, best of N (5) rounds.
#
#   bench/startup.sh [CACHE_DIR] [--rounds N] [--idle S]
#
# Builds the shipped launcher (Release, no automation) and the bare window
# into CACHE_DIR/startup-build (default bench/.cache), starts its own Xvfb
# (1920 x 1080) and prints every round and the best figures with the ratios.
# The shipped page asks for its server list at start: the programs run in a
# network namespace of their own with loopback only (unshare), so no request
# leaves the machine; both fail their look-ups the same way.
# Needs cmake, a C compiler, Xvfb, unshare and the front end's export in out/.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
cache="$here/.cache"
case "${1:-}" in
  ""|--*) ;;
  *) cache=$1; shift ;;
esac
if [ -z "${SORVEL_BENCH_NETNS:-}" ]; then
  for flags in -n -rn; do
    if unshare $flags true 2>/dev/null; then
      SORVEL_BENCH_NETNS=1 exec unshare $flags "$0" "$cache" "$@"
    fi
  done
  echo "startup.sh: cannot make a network namespace (unshare -n); the launcher would reach the network" >&2
  exit 1
fi
ip link set lo up 2>/dev/null || true
mkdir -p "$cache"
build=$(cd "$cache" && pwd)/startup-build

[ -f "$repo/out/index.html" ] || { echo "startup.sh: no front-end export in out/ (cd web && npm ci && npm run build)" >&2; exit 1; }
command -v Xvfb >/dev/null 2>&1 || { echo "startup.sh: Xvfb is not installed" >&2; exit 1; }

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSORVEL_BUILD_TESTS=OFF -DSORVEL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target sorvel-launcher bare_window startup_bench -j4 >/dev/null

fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$fifo" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -f "$fifo"' EXIT INT TERM
read -r display <"$fifo"
DISPLAY=":$display" "$build/bench/startup_bench" --launcher "$build/sorvel-launcher" --bare "$build/bench/bare_window" "$@"
