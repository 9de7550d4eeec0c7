#!/bin/sh
# Builds the benchmark (Release) and runs it on a synthetic game of about
# 1 GiB, and measures peak memory on games of about 0.3, 1.1 and 2 GiB; the
# games are built on first use and cached.
#
#   bench/run.sh [CACHE_DIR] [--size-mb N] [--rounds N] [--memory-sizes A,B,C|none]
#                [--busy N] [--only-download 1] [--xz 0]
#
# CACHE_DIR defaults to bench/.cache; it holds the build, the synthetic games
# (about 5 GiB for the three) and, during a run, the installed trees (up to
# about 2.3 GiB).
# Needs cmake, a C++20 compiler, xz, openssl, sha1sum and md5sum.
#
#   bench/run.sh mods [CACHE_DIR] [--count N] [--size-kib N] [--rounds N]
#
# runs the server-mods benchmark instead (300 mods of 1 MiB by default,
# against curl and openssl; needs curl besides).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
bench=download_bench
tools="cmake xz openssl sha1sum md5sum"
if [ "${1:-}" = mods ]; then
  bench=mods_bench
  tools="cmake openssl curl"
  shift
fi
cache="$here/.cache"
case "${1:-}" in
  ""|--*) ;;
  *) cache=$1; shift ;;
esac
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
build="$cache/build"

if [ ! -f "$repo/out/index.html" ]; then
  echo "run.sh: the build needs the front end's export in out/ (see README: npm ci && npm run build in web/)" >&2
  exit 1
fi
for tool in $tools; do
  command -v "$tool" >/dev/null 2>&1 || { echo "run.sh: $tool is not installed" >&2; exit 1; }
done

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSORVEL_BUILD_TESTS=ON -DSORVEL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target "$bench" -j"${BUILD_JOBS:-4}" >/dev/null
exec "$build/bench/$bench" --cache "$cache" "$@"
