#!/usr/bin/env bash
# Starts the launcher many times, several at once, and fails on any start
# that has not shown its window in time.
#
#   tests/tools/startup_stress.sh LAUNCHER [--starts N] [--parallel P] [--within S]
#
# N starts (200), P at once (4), each given S seconds (20) from exec until
# its window is mapped on the screen. A start that is shown is ended at once
# and the next one begins. A stuck start has the stacks of all its threads
# printed (gdb when installed, else what /proc tells) and is killed; so is
# one that ends before it shows its window, with its output printed.
#
# Runs under an Xvfb of its own, in a network namespace with loopback only
# (unshare), so that the page's requests at start never leave the machine.
# "Shown" is the X server's word: a top-level window whose _NET_WM_PID is
# the start's process and whose map state is IsViewable. Needs Xvfb, xprop
# and xwininfo (x11-utils) and unshare (exit status 77 without them); gdb for
# full stacks.
set -euo pipefail

usage() { echo "usage: $0 LAUNCHER [--starts N] [--parallel P] [--within S]" >&2; exit 2; }
[ $# -ge 1 ] || usage
launcher=$1
shift
starts=200 parallel=4 within=20
while [ $# -gt 0 ]; do
  case "$1" in
    --starts) starts=${2:?}; shift 2 ;;
    --parallel) parallel=${2:?}; shift 2 ;;
    --within) within=${2:?}; shift 2 ;;
    *) usage ;;
  esac
done
case "$launcher" in /*) ;; *) launcher="$PWD/$launcher" ;; esac
[ -x "$launcher" ] || { echo "startup_stress: $launcher is not an executable" >&2; exit 2; }
for tool in Xvfb xprop xwininfo unshare; do
  command -v "$tool" >/dev/null 2>&1 || { echo "startup_stress: $tool is not installed" >&2; exit 77; }
done

if [ -z "${SORVEL_STRESS_NETNS:-}" ]; then
  for flags in -n -rn; do
    if unshare $flags true 2>/dev/null; then
      SORVEL_STRESS_NETNS=1 exec unshare $flags "$0" "$launcher" --starts "$starts" --parallel "$parallel" --within "$within"
    fi
  done
  echo "startup_stress: cannot make a network namespace (unshare -n); the launcher would reach the network" >&2
  exit 77
fi
ip link set lo up 2>/dev/null || true

work=$(mktemp -d "${TMPDIR:-/tmp}/sorvel-stress-XXXXXX")
xvfb=""
declare -A pid_of_slot=() started=() profile=()
cleanup() {
  for slot in "${!pid_of_slot[@]}"; do kill -KILL -- "-${pid_of_slot[$slot]}" 2>/dev/null || true; done
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/displayfd" 2>"$work/xvfb.log" &
xvfb=$!
read -r display <"$work/displayfd"
export DISPLAY=":$display" GDK_BACKEND=x11
unset WAYLAND_DISPLAY

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# The pids that have a mapped top-level window, one a line.
shown_pids() {
  local id
  for id in $(xwininfo -root -children 2>/dev/null | awk '$1 ~ /^0x/ { print $1 }'); do
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' || continue
    xprop -id "$id" _NET_WM_PID 2>/dev/null | awk -F' = ' '/_NET_WM_PID/ { print $2 }'
  done
}

threads_of() {
  local pid=$1 task
  echo "---- threads of the stuck start, pid $pid ----"
  if command -v gdb >/dev/null 2>&1; then
    timeout 60 gdb -batch -nx -p "$pid" -ex 'set pagination off' -ex 'thread apply all bt' 2>&1 |
      grep -v '^\[New LWP\|^warning: ' || true
  else
    for task in /proc/"$pid"/task/*; do
      echo "thread $(basename "$task") $(cat "$task/comm" 2>/dev/null) state=$(awk '{ print $3 }' "$task/stat" 2>/dev/null) wchan=$(cat "$task/wchan" 2>/dev/null)"
      cat "$task/stack" 2>/dev/null | sed 's/^/    /' || true
    done
  fi
  echo "---- end of threads, pid $pid ----"
}

stop_start() {  # stop_start SLOT: ends the start's whole process group
  local slot=$1 pid=${pid_of_slot[$1]}
  kill -TERM -- "-$pid" 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "${profile[$slot]}"
  unset "pid_of_slot[$slot]" "started[$slot]" "profile[$slot]"
}

begin_start() {  # begin_start SLOT
  local slot=$1 dir
  dir=$(mktemp -d "$work/start-XXXXXX")
  mkdir -p "$dir/home" "$dir/data" "$dir/config" "$dir/cache" "$dir/runtime"
  chmod 700 "$dir/runtime"
  # setsid: each start leads a process group of its own with its web processes.
  HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" \
    XDG_RUNTIME_DIR="$dir/runtime" setsid "$launcher" >"$dir/output" 2>&1 </dev/null &
  pid_of_slot[$slot]=$!
  started[$slot]=$(now)
  profile[$slot]=$dir
}

begun=0 shown=0 stuck=0 ended=0
times=()
echo "startup_stress: $starts starts of $launcher, $parallel at once, each within ${within}s (DISPLAY=$DISPLAY)"
while [ $begun -lt "$starts" ] || [ ${#pid_of_slot[@]} -gt 0 ]; do
  for ((slot = 0; slot < parallel; slot++)); do
    if [ -z "${pid_of_slot[$slot]:-}" ] && [ $begun -lt "$starts" ]; then
      begin_start "$slot"
      begun=$((begun + 1))
    fi
  done
  sleep 0.2
  mapped=" $(shown_pids | tr '\n' ' ') "
  t=$(now)
  for slot in "${!pid_of_slot[@]}"; do
    pid=${pid_of_slot[$slot]}
    took=$(elapsed "${started[$slot]}" "$t")
    if [[ "$mapped" == *" $pid "* ]]; then
      shown=$((shown + 1))
      times+=("$took")
      stop_start "$slot"
    elif ! kill -0 "$pid" 2>/dev/null || [ "$(awk '{ print $3 }' /proc/"$pid"/stat 2>/dev/null)" = Z ]; then
      status=0
      wait "$pid" 2>/dev/null || status=$?
      ended=$((ended + 1))
      echo "FAILED: start pid $pid ended with status $status after ${took}s without showing its window; its output:"
      sed 's/^/    /' "${profile[$slot]}/output" | tail -n 40
      stop_start "$slot"
    elif awk -v a="$took" -v b="$within" 'BEGIN { exit !(a >= b) }'; then
      stuck=$((stuck + 1))
      echo "FAILED: start pid $pid has not shown its window after ${took}s"
      threads_of "$pid"
      echo "its output:"
      sed 's/^/    /' "${profile[$slot]}/output" | tail -n 40
      stop_start "$slot"
    fi
  done
done

summary=""
if [ ${#times[@]} -gt 0 ]; then
  summary=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END {
    printf "exec to shown window: min %.2fs, median %.2fs, max %.2fs", v[1], v[int((NR + 1) / 2)], v[NR] }')
fi
echo "startup_stress: $starts starts: $shown shown, $stuck stuck, $ended ended before showing their window. $summary"
[ $shown -eq "$starts" ]
