#!/bin/bash
# Load on the local game proxy, beside nginx as a reverse proxy in front of
# the same upstream (a static nginx on 127.0.0.1), measured with wrk:
# 64 connections for DURATION seconds, then 1 connection; and the proxy's
# resident memory over the 64-connection run.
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

# wrk summary as: rps p50_ms errors
run_wrk() { # port connections threads seconds
  wrk -t"$3" -c"$2" -d"$4"s --latency "$(url "$1")" > "$work/wrk.out" 2>&1 || true
  awk '
    function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
    /Requests\/sec/ { rps=$2 }
    $1=="50%" { p50=ms($2) }
    /Socket errors/ { gsub(",", ""); err+=$4+$6+$8+$10 }
    /Non-2xx/ { err+=$NF }
    END { printf "%s %.3f %d\n", rps, p50, err+0 }' "$work/wrk.out"
}

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

echo "warming up..."
for port in $up_port $ng_port $px_port; do run_wrk "$port" 64 4 3 >/dev/null; done

echo "64 connections, ${duration} s each (nginx: $workers workers)"
read -r d_rps d_p50 d_err < <(run_wrk "$up_port" 64 4 "$duration")
read -r n_rps n_p50 n_err < <(run_wrk "$ng_port" 64 4 "$duration")
: > "$work/rss"
( while kill -0 "$proxy_pid" 2>/dev/null; do rss_kb "$proxy_pid" >> "$work/rss"; sleep 1; done ) & sampler=$!
read -r p_rps p_p50 p_err < <(run_wrk "$px_port" 64 4 "$duration")
kill $sampler 2>/dev/null || true
read -r rss_first rss_last < <(awk -v n="$duration" '{v[NR]=$1} END {
  for (i=1;i<=10&&i<=NR;i++) a+=v[i]; for (i=NR-9;i<=NR;i++) if (i>0) b+=v[i];
  printf "%d %d\n", a/10, b/10 }' "$work/rss")

echo "1 connection, 10 s each"
read -r d1_rps d1_p50 d1_err < <(run_wrk "$up_port" 1 1 10)
read -r n1_rps n1_p50 n1_err < <(run_wrk "$ng_port" 1 1 10)
read -r p1_rps p1_p50 p1_err < <(run_wrk "$px_port" 1 1 10)

awk -v dr="$d_rps" -v dp="$d_p50" -v nr="$n_rps" -v np="$n_p50" -v ne="$n_err" -v pr="$p_rps" -v pp="$p_p50" -v pe="$p_err" \
    -v d1="$d1_p50" -v n1="$n1_p50" -v p1="$p1_p50" -v n1r="$n1_rps" -v p1r="$p1_rps" -v rf="$rss_first" -v rl="$rss_last" 'BEGIN {
  printf "\n| measure | upstream direct | nginx | launcher proxy | goal |\n|---|---|---|---|---|\n"
  printf "| 64 conn: requests/s | %.0f | %.0f | %.0f (%.2fx nginx) | >= 0.8x |\n", dr, nr, pr, pr/nr
  printf "| 64 conn: p50 | %.3f ms | %.3f ms (+%.3f) | %.3f ms (+%.3f) | added <= nginx |\n", dp, np, np-dp, pp, pp-dp
  printf "| 64 conn: errors | | %d | %d | 0 |\n", ne, pe
  printf "| 64 conn: proxy RSS, first / last 10 s | | | %d / %d KiB | flat |\n", rf, rl
  printf "| 1 conn: p50 | %.3f ms | %.3f ms (+%.3f) | %.3f ms (+%.3f) | |\n", d1, n1, n1-d1, p1, p1-d1
  printf "| 1 conn: requests/s | | %.0f | %.0f | |\n", n1r, p1r
}'
