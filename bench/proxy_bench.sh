#!/bin/bash
# Load on the local game proxy, beside nginx as a reverse proxy in front of
# the same upstream (a static nginx on 127.0.0.1), measured with wrk:
# 64 connections for DURATION seconds per target, then 1 connection; and the
# proxy's resident memory over its 64-connection run. Every slice is printed
# (requests/s, p50, p99), then medians and the spread of the slices.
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
cmake --build "$build" --target proxy_serve -j4 >/dev/null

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

# wrk summary as: requests seconds p50_ms p99_ms errors
run_wrk() { # port connections threads seconds
  wrk -t"$3" -c"$2" -d"$4"s --latency "$(url "$1")" > "$work/wrk.out" 2>&1 || true
  awk '
    function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
    / requests in / { req=$1; t=$4; sub(/s,?$/, "", t) }
    $1=="50%" { p50=ms($2) }
    $1=="99%" { p99=ms($2) }
    /Socket errors/ { gsub(",", ""); err+=$4+$6+$8+$10 }
    /Non-2xx/ { err+=$NF }
    END { printf "%s %s %.3f %.3f %d\n", req, t, p50, p99, err+0 }' "$work/wrk.out"
}

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# The machine may be shared: the targets take turns in slices of 10 s, so a
# change of load meanwhile falls on all of them alike. Totals per target:
# requests/s over all its slices, the median of its slices' p50, errors.
slices() { # connections threads seconds-per-slice rounds -> lines "target req secs p50 p99 err"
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
summary() { # target file -> rps p50 p99 errors rps_min rps_max p99_min p99_max (p50, p99: medians of the slices)
  awk -v t="$1" '
    function median(a, n,   i, j, v) { for (i = 2; i <= n; i++) { v = a[i]; for (j = i - 1; j >= 1 && a[j] > v; j--) a[j+1] = a[j]; a[j+1] = v }
      return n % 2 ? a[(n+1)/2] : (a[n/2]+a[n/2+1])/2 }
    $1==t { req+=$2; secs+=$3; n++; p[n]=$4; q[n]=$5; err+=$6; r=$2/$3
      if (n==1 || r<rmin) rmin=r; if (n==1 || r>rmax) rmax=r; if (n==1 || $5<qmin) qmin=$5; if (n==1 || $5>qmax) qmax=$5 }
    END { printf "%.0f %.3f %.3f %d %.0f %.0f %.3f %.3f\n", req/secs, median(p, n), median(q, n), err, rmin, rmax, qmin, qmax }' "$2"
}
# Every slice as it ran: target, requests/s, p50, p99, errors.
print_slices() { # file
  awk '{ name = $1 == "up" ? "upstream" : $1 == "ng" ? "nginx" : "proxy"
    printf "  slice %d %-8s %8.0f req/s  p50 %.3f ms  p99 %.3f ms  errors %d\n", int((NR-1)/3)+1, name, $2/$3, $4, $5, $6 }' "$1"
}

echo "warming up..."
for port in $up_port $ng_port $px_port; do run_wrk "$port" 64 4 3 >/dev/null; done

rounds=$(( (duration + 9) / 10 ))
echo "64 connections: $rounds slices of 10 s per target, taking turns (nginx: $workers workers)"
slices 64 4 10 "$rounds" > "$work/s64"
print_slices "$work/s64"
read -r d_rps d_p50 d_p99 d_err d_rmin d_rmax d_qmin d_qmax < <(summary up "$work/s64")
read -r n_rps n_p50 n_p99 n_err n_rmin n_rmax n_qmin n_qmax < <(summary ng "$work/s64")
read -r p_rps p_p50 p_p99 p_err p_rmin p_rmax p_qmin p_qmax < <(summary px "$work/s64")
rss_first=$(awk '{s+=$1; n++} END {printf "%d", s/n}' "$work/rss.1")
rss_last=$(awk '{s+=$1; n++} END {printf "%d", s/n}' "$work/rss.$rounds")

echo "1 connection: 2 slices of 10 s per target"
slices 1 1 10 2 > "$work/s1"
print_slices "$work/s1"
read -r d1_rps d1_p50 d1_p99 d1_err d1_rmin d1_rmax d1_qmin d1_qmax < <(summary up "$work/s1")
read -r n1_rps n1_p50 n1_p99 n1_err n1_rmin n1_rmax n1_qmin n1_qmax < <(summary ng "$work/s1")
read -r p1_rps p1_p50 p1_p99 p1_err p1_rmin p1_rmax p1_qmin p1_qmax < <(summary px "$work/s1")

awk -v dr="$d_rps" -v dp="$d_p50" -v dq="$d_p99" -v nr="$n_rps" -v np="$n_p50" -v nq="$n_p99" -v ne="$n_err" \
    -v pr="$p_rps" -v pp="$p_p50" -v pq="$p_p99" -v pe="$p_err" \
    -v nrmin="$n_rmin" -v nrmax="$n_rmax" -v prmin="$p_rmin" -v prmax="$p_rmax" \
    -v nqmin="$n_qmin" -v nqmax="$n_qmax" -v pqmin="$p_qmin" -v pqmax="$p_qmax" \
    -v d1="$d1_p50" -v n1="$n1_p50" -v p1="$p1_p50" -v d1q="$d1_p99" -v n1q="$n1_p99" -v p1q="$p1_p99" \
    -v dr1="$d1_rps" -v n1r="$n1_rps" -v p1r="$p1_rps" -v n1e="$n1_err" -v p1e="$p1_err" \
    -v n1rmin="$n1_rmin" -v n1rmax="$n1_rmax" -v p1rmin="$p1_rmin" -v p1rmax="$p1_rmax" \
    -v rf="$rss_first" -v rl="$rss_last" 'BEGIN {
  printf "\n| measure | upstream direct | nginx | launcher proxy | goal |\n|---|---|---|---|---|\n"
  printf "| 64 conn: requests/s | %.0f | %.0f (slices %.0f-%.0f) | %.0f (slices %.0f-%.0f; %.2fx nginx) | >= 1.0x |\n", dr, nr, nrmin, nrmax, pr, prmin, prmax, pr/nr
  printf "| 64 conn: p50 | %.3f ms | %.3f ms (%+.3f) | %.3f ms (%+.3f) | added <= nginx |\n", dp, np, np-dp, pp, pp-dp
  printf "| 64 conn: p99 | %.3f ms | %.3f ms (%+.3f; slices %.3f-%.3f) | %.3f ms (%+.3f; slices %.3f-%.3f) | added <= nginx |\n", dq, nq, nq-dq, nqmin, nqmax, pq, pq-dq, pqmin, pqmax
  printf "| 64 conn: errors | | %d | %d | 0 |\n", ne, pe
  printf "| 64 conn: proxy RSS, mean of its first / last 10 s slice | | | %d / %d KiB | flat |\n", rf, rl
  printf "| 1 conn: requests/s | %.0f | %.0f (slices %.0f-%.0f) | %.0f (slices %.0f-%.0f; %.2fx nginx) | >= 1.0x |\n", dr1, n1r, n1rmin, n1rmax, p1r, p1rmin, p1rmax, p1r/n1r
  printf "| 1 conn: p50 | %.3f ms | %.3f ms (%+.3f) | %.3f ms (%+.3f) | added <= nginx |\n", d1, n1, n1-d1, p1, p1-d1
  printf "| 1 conn: p99 | %.3f ms | %.3f ms (%+.3f) | %.3f ms (%+.3f) | added <= nginx |\n", d1q, n1q, n1q-d1q, p1q, p1q-d1q
  printf "| 1 conn: errors | | %d | %d | 0 |\n", n1e, p1e
}'
