#!/bin/bash
# Load on the local game proxy, beside nginx as a reverse proxy in front of
# the same upstream (a static nginx on 127.0.0.1), measured with wrk:
# 64 connections for DURATION seconds per target, then 1 connection; and the
# proxy's resident memory over its 64-connection run.
#
#   bench/proxy_bench.sh [DURATION] [NGINX_WORKERS]
#
# Needs wrk and nginx (Debian: wrk, nginx-light), cmake and a C++20 compiler.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
duration=${1:-30}
workers=${2:-2}
for tool in wrk cmake; do command -v $tool >/dev/null || { echo "proxy_bench: $tool is not installed" >&2; exit 1; }; done
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "proxy_bench: nginx is not installed" >&2; exit 1; }

build="$here/.cache/build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSORVEL_BUILD_TESTS=ON -DSORVEL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target proxy_serve -j6 >/dev/null

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null \
  || node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }

# The upstream: a static answer of 1 KiB, as a game server's small XML answers.
up_port=$(free_port)
mkdir -p "$work/up/Engine.svc"
head -c 1024 /dev/zero | tr '\0' 'x' > "$work/up/Engine.svc/bench"
cat > "$work/up.conf" <<CONF
daemon off; worker_processes 4; pid $work/up.pid; error_log $work/up.err;
events { worker_connections 4096; }
http { access_log off; keepalive_requests 1000000;
  server { listen 127.0.0.1:$up_port; root $work/up; default_type text/xml; } }
CONF
"$nginx" -p "$work" -c "$work/up.conf" & pids+=($!)

# nginx as the reverse proxy to compare with.
ng_port=$(free_port)
cat > "$work/ng.conf" <<CONF
daemon off; worker_processes $workers; pid $work/ng.pid; error_log $work/ng.err;
events { worker_connections 4096; }
http { access_log off; keepalive_requests 1000000;
  upstream game { server 127.0.0.1:$up_port; keepalive 128; }
  server { listen 127.0.0.1:$ng_port;
    location / { proxy_pass http://game; proxy_http_version 1.1; proxy_set_header Connection ""; proxy_buffering on; } } }
CONF
"$nginx" -p "$work" -c "$work/ng.conf" & pids+=($!)

# The launcher's proxy.
mkfifo "$work/stdin"
"$build/bench/proxy_serve" "http://127.0.0.1:$up_port" < "$work/stdin" > "$work/port" 2>/dev/null & pids+=($!)
proxy_pid=$!
exec 3>"$work/stdin"
for i in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
px_port=$(cat "$work/port")
for port in $up_port $ng_port; do
  for i in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/Engine.svc/bench" 2>/dev/null && break; \
    (exec 9<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
done

url() { echo "http://127.0.0.1:$1/Engine.svc/bench"; }

# wrk summary as: requests seconds p50_ms errors
run_wrk() { # port connections threads seconds
  wrk -t"$3" -c"$2" -d"$4"s --latency "$(url "$1")" > "$work/wrk.out" 2>&1 || true
  awk '
    function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
    / requests in / { req=$1; t=$4; sub(/s,?$/, "", t) }
    $1=="50%" { p50=ms($2) }
    /Socket errors/ { gsub(",", ""); err+=$4+$6+$8+$10 }
    /Non-2xx/ { err+=$NF }
    END { printf "%s %s %.3f %d\n", req, t, p50, err+0 }' "$work/wrk.out"
}

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# The machine may be shared: the targets take turns in slices of 10 s, so a
# change of load meanwhile falls on all of them alike. Totals per target:
# requests/s over all its slices, the median of its slices' p50, errors.
slices() { # connections threads seconds-per-slice rounds -> lines "target req secs p50 err"
  local c=$1 t=$2 d=$3 r=$4 i
  for i in $(seq "$r"); do
    for target in up ng px; do
      case $target in up) port=$up_port ;; ng) port=$ng_port ;; px) port=$px_port ;; esac
      if [ "$target" = px ] && [ "$c" -gt 1 ]; then
        ( while kill -0 "$proxy_pid" 2>/dev/null; do rss_kb "$proxy_pid" >> "$work/rss.$i"; sleep 1; done ) & sampler=$!
      fi
      echo "$target $(run_wrk "$port" "$c" "$t" "$d")"
      if [ "$target" = px ] && [ "$c" -gt 1 ]; then kill $sampler 2>/dev/null || true; fi
    done
  done
}
summary() { # target file -> rps p50 errors
  awk -v t="$1" '$1==t { req+=$2; secs+=$3; p[++n]=$4; err+=$5 }
    END { for (i = 2; i <= n; i++) { v = p[i]; for (j = i - 1; j >= 1 && p[j] > v; j--) p[j+1] = p[j]; p[j+1] = v }
      m = n % 2 ? p[(n+1)/2] : (p[n/2]+p[n/2+1])/2; printf "%.0f %.3f %d\n", req/secs, m, err }' "$2"
}

echo "warming up..."
for port in $up_port $ng_port $px_port; do run_wrk "$port" 64 4 3 >/dev/null; done

rounds=$(( (duration + 9) / 10 ))
echo "64 connections: $rounds slices of 10 s per target, taking turns (nginx: $workers workers)"
slices 64 4 10 "$rounds" > "$work/s64"
read -r d_rps d_p50 d_err < <(summary up "$work/s64")
read -r n_rps n_p50 n_err < <(summary ng "$work/s64")
read -r p_rps p_p50 p_err < <(summary px "$work/s64")
rss_first=$(awk '{s+=$1; n++} END {printf "%d", s/n}' "$work/rss.1")
rss_last=$(awk '{s+=$1; n++} END {printf "%d", s/n}' "$work/rss.$rounds")

echo "1 connection: 2 slices of 10 s per target"
slices 1 1 10 2 > "$work/s1"
read -r d1_rps d1_p50 d1_err < <(summary up "$work/s1")
read -r n1_rps n1_p50 n1_err < <(summary ng "$work/s1")
read -r p1_rps p1_p50 p1_err < <(summary px "$work/s1")

awk -v dr="$d_rps" -v dp="$d_p50" -v nr="$n_rps" -v np="$n_p50" -v ne="$n_err" -v pr="$p_rps" -v pp="$p_p50" -v pe="$p_err" \
    -v d1="$d1_p50" -v n1="$n1_p50" -v p1="$p1_p50" -v n1r="$n1_rps" -v p1r="$p1_rps" -v rf="$rss_first" -v rl="$rss_last" 'BEGIN {
  printf "\n| measure | upstream direct | nginx | launcher proxy | goal |\n|---|---|---|---|---|\n"
  printf "| 64 conn: requests/s | %.0f | %.0f | %.0f (%.2fx nginx) | >= 0.8x |\n", dr, nr, pr, pr/nr
  printf "| 64 conn: p50 | %.3f ms | %.3f ms (+%.3f) | %.3f ms (+%.3f) | added <= nginx |\n", dp, np, np-dp, pp, pp-dp
  printf "| 64 conn: errors | | %d | %d | 0 |\n", ne, pe
  printf "| 64 conn: proxy RSS, mean of its first / last 10 s slice | | | %d / %d KiB | flat |\n", rf, rl
  printf "| 1 conn: p50 | %.3f ms | %.3f ms (+%.3f) | %.3f ms (+%.3f) | |\n", d1, n1, n1-d1, p1, p1-d1
  printf "| 1 conn: requests/s | | %.0f | %.0f | |\n", n1r, p1r
}'
