#!/bin/bash
# The local game proxy's memory while the game server sends a large answer:
# 1 GiB with its length, read whole by the client; and chunks without end,
# of which the client reads READ_MIB and then disconnects. Prints the proxy's
# resident memory (VmRSS) once a second and its peak (VmHWM) before and after
# each case, and what the server sent before the proxy let go.
#
#   bench/proxy_memory.sh [READ_MIB (512)]
#
# Needs curl, cmake and a C++20 compiler.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
read_mib=${1:-512}
for tool in curl cmake; do command -v $tool >/dev/null || { echo "proxy_memory: $tool is not installed" >&2; exit 1; }; done

build="$here/.cache/build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSORVEL_BUILD_TESTS=ON -DSORVEL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target proxy_serve -j4 >/dev/null
serve="$build/bench/proxy_serve"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_port() { for i in $(seq 100); do [ -s "$1" ] && break; sleep 0.1; done; cat "$1"; }
kib() { awk -v k="$2" '$1==k":" {print $2}' "/proc/$1/status"; }

run_case() { # name upstream-arg client-command...
  local name=$1 what=$2; shift 2
  "$serve" --upstream "$what" > "$work/up.$name" 2> "$work/up.$name.err" & pids+=($!)
  local up_port; up_port=$(wait_port "$work/up.$name")
  mkfifo "$work/in.$name"
  "$serve" "http://127.0.0.1:$up_port" < "$work/in.$name" > "$work/px.$name" 2>/dev/null & pids+=($!)
  local px=$!
  exec 3>"$work/in.$name"
  local px_port; px_port=$(wait_port "$work/px.$name")
  # A few small answers first, so the start-up's own memory is in place.
  for i in 1 2 3; do curl -s -o /dev/null "http://127.0.0.1:$px_port/warm" --max-time 10 || true; done
  local before_rss before_hwm; before_rss=$(kib $px VmRSS); before_hwm=$(kib $px VmHWM)
  ( while kill -0 $px 2>/dev/null; do echo "$(kib $px VmRSS)"; sleep 1; done ) > "$work/rss.$name" & local sampler=$!
  local t0; t0=$(date +%s.%N)
  "$@" "http://127.0.0.1:$px_port/Engine.svc/big" > "$work/client.$name" 2>/dev/null || true
  local t1; t1=$(date +%s.%N)
  sleep 1.5  # the proxy lets go of the server
  local after_rss after_hwm; after_rss=$(kib $px VmRSS); after_hwm=$(kib $px VmHWM)
  kill $sampler 2>/dev/null || true
  exec 3>&-
  echo "$name: client got $(cat "$work/client.$name") bytes in $(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.1f", b-a}') s;" \
       "server: $(tail -n1 "$work/up.$name.err" 2>/dev/null || echo 'still sending')"
  echo "  proxy VmRSS once a second (KiB): $(tr '\n' ' ' < "$work/rss.$name")"
  echo "  proxy VmRSS before / after: $before_rss / $after_rss KiB; peak VmHWM before / after: $before_hwm / $after_hwm KiB" \
       "(+$((after_hwm - before_hwm)) KiB)"
}

# 1 GiB with its length, read to the end.
run_case gib $((1 << 30)) sh -c 'curl -s "$0" | wc -c'
# Chunks without end: the client reads READ_MIB and goes.
run_case endless endless sh -c "curl -s -N \"\$0\" | head -c $((read_mib << 20)) | wc -c"
