#!/bin/bash
# The local game proxy's memory while the game server sends a large answer:
# 1 GiB with its length, read whole by the client; and chunks without end,
# of which the client reads READ_MIB and then disconnects. Prints the proxy's
# resident memory (VmRSS) once a second and its peak (VmHWM) before and after
# each case, and what the server sent before the proxy let go. Then
# CLIENTS local clients (100) that each ask for a 16 MiB answer (held whole
# for the tracker) and never read: the proxy's VmRSS before, once a second
# while they hang on, and after they have closed, and how long a small
# request of the game takes meanwhile.
#
#   bench/proxy_memory.sh [READ_MIB (512)] [CLIENTS (100)]
#
# PROXY_BUILD names a build folder to take proxy_serve from (as configured
# there) instead of the bench's own Release build; NEVER_READING_ONLY=1
# runs the never-reading clients alone.
#
# Needs curl, cmake and a C++20 compiler.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
read_mib=${1:-512}
clients=${2:-100}
for tool in curl cmake; do command -v $tool >/dev/null || { echo "proxy_memory: $tool is not installed" >&2; exit 1; }; done

build=${PROXY_BUILD:-"$here/.cache/build"}
if [ -z "${PROXY_BUILD:-}" ]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSORVEL_BUILD_TESTS=ON -DSORVEL_BUILD_BENCH=ON >/dev/null
fi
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

# Clients that ask for an answer held whole (16 MiB: the tracker's bound)
# and never read; a small request of the game meanwhile.
run_never_reading() { # clients
  local n=$1
  "$serve" --upstream $((16 << 20)) > "$work/up.nr" 2> "$work/up.nr.err" & pids+=($!)
  local up_port; up_port=$(wait_port "$work/up.nr")
  mkfifo "$work/in.nr"
  "$serve" "http://127.0.0.1:$up_port" < "$work/in.nr" > "$work/px.nr" 2>/dev/null & pids+=($!)
  local px=$!
  exec 4>"$work/in.nr"
  local px_port; px_port=$(wait_port "$work/px.nr")
  for i in 1 2 3; do curl -s -o /dev/null "http://127.0.0.1:$px_port/warm" --max-time 10 || true; done
  local before_rss; before_rss=$(kib $px VmRSS)
  local fds=() fd i
  for i in $(seq "$n"); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$px_port"
    printf 'GET /Engine.svc/big HTTP/1.1\r\nHost: x\r\n\r\n' >&"$fd"
    fds+=("$fd")
  done
  local rss=() s
  for s in 1 2 3 4 5; do sleep 1; rss+=("$(kib $px VmRSS)"); done
  local t0 t1; t0=$(date +%s.%N)
  local small; small=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$px_port/warm" --max-time 60 || echo failed)
  t1=$(date +%s.%N)
  for fd in "${fds[@]}"; do exec {fd}>&-; done
  sleep 3
  local after_rss; after_rss=$(kib $px VmRSS)
  sleep 7
  local later_rss; later_rss=$(kib $px VmRSS)
  exec 4>&-
  echo "never-reading: $n clients of a 16 MiB answer; a small request meanwhile: $small in" \
       "$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.2f", b-a}') s"
  echo "  proxy VmRSS before: $before_rss KiB; once a second while they hang on: ${rss[*]} KiB;" \
       "3 s and 10 s after they closed: $after_rss / $later_rss KiB"
}

# 1 GiB with its length, read to the end.
[ "${NEVER_READING_ONLY:-}" ] || run_case gib $((1 << 30)) sh -c 'curl -s "$0" | wc -c'
# Chunks without end: the client reads READ_MIB and goes.
[ "${NEVER_READING_ONLY:-}" ] || run_case endless endless sh -c "curl -s -N \"\$0\" | head -c $((read_mib << 20)) | wc -c"
# Local clients that never read.
run_never_reading "$clients"
