#!/usr/bin/env bash
# Installs what the build needs (Debian packages, front-end packages) and
# builds the front end and the native code.
#   scripts/setup.sh [--tests]    --tests: also what the test suite needs,
#                                 and build the test variant into build-test/
#                                 (without it: also Wine with wine32, and
#                                 build the launcher into build/)
#   scripts/setup.sh --fuzz-tools only the packages of the fuzz drivers
#                                 (tests/fuzz/run.sh), nothing built
# BUILD_JOBS=N sets the build's parallel jobs (default: the processors).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

with_tests=0
[ "${1:-}" = "--tests" ] && with_tests=1
fuzz_tools=0
[ "${1:-}" = "--fuzz-tools" ] && fuzz_tools=1

pkgs=(cmake g++ make pkg-config libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
      nlohmann-json3-dev libboost-dev libcurl4-openssl-dev liblzma-dev zlib1g-dev
      libssl-dev uuid-dev libsecret-1-dev ca-certificates xz-utils)
[ $with_tests = 1 ] && pkgs+=(libgtest-dev libgmock-dev xvfb xauth webkit2gtk-driver
      imagemagick openssl coreutils wine wine64 gcc-mingw-w64-x86-64-win32)
# The secret-store test: a private session bus with gnome-keyring.
[ $with_tests = 1 ] && pkgs+=(dbus gnome-keyring libsecret-tools)
# The start-up stress test (window state, stacks of a stuck start) and the
# dialog tests (keys typed through XTest).
[ $with_tests = 1 ] && pkgs+=(x11-utils gdb libxtst-dev)
# Playing: the game is a 32-bit Windows program, which Debian's Wine runs only
# with wine32, on amd64 a package of the i386 architecture.
if [ $with_tests = 0 ]; then
  pkgs+=(wine wine64)
  [ "$(dpkg --print-architecture)" = amd64 ] && pkgs+=(wine32:i386)
fi
[ $fuzz_tools = 1 ] && pkgs=(cmake clang libclang-rt-14-dev nlohmann-json3-dev liblzma-dev zlib1g-dev
      libcurl4-openssl-dev libboost-dev uuid-dev)
[ $fuzz_tools = 0 ] && { command -v node >/dev/null 2>&1 || pkgs+=(nodejs); }
[ $fuzz_tools = 0 ] && { command -v npm >/dev/null 2>&1 || pkgs+=(npm); }

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
  for p in "${missing[@]}"; do
    if [ "${p%:i386}" != "$p" ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
      echo "[setup] adding the i386 architecture (for wine32)"
      $sudo_cmd dpkg --add-architecture i386
    fi
  done
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[ $fuzz_tools = 1 ] && exit 0

# Front end: install exactly what package-lock.json records, then export to out/.
(
  cd web
  stamp=node_modules/.sorvel-lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --no-audit --no-fund
    cp package-lock.json "$stamp"
  fi
  # The export records the VITE_ values it was built with. For the launcher
  # alone it is built again only when those differ, out/ is gone, or a file
  # under web/ (outside node_modules) is newer than the last export.
  built=node_modules/.sorvel-export-stamp
  values=$(env | grep '^VITE_' | LC_ALL=C sort || true)
  if [ $with_tests = 1 ] || [ ! -f ../out/index.html ] || [ ! -f "$built" ] ||
     [ "$(cat "$built")" != "$values" ] ||
     [ -n "$(find . -path ./node_modules -prune -o -newer "$built" -print -quit)" ]; then
    rm -f "$built"
    npm run build
    printf '%s' "$values" > "$built"
  else
    echo "[setup] the front end's export in out/ is up to date"
  fi
)

jobs=${BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}
if [ $with_tests = 1 ]; then
  cmake -S "$root" -B "$root/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVEL_AUTOMATION=ON >/dev/null
  cmake --build "$root/build-test" -j "$jobs"
else
  # Configured once; the build tool configures again by itself when a
  # CMakeLists.txt or a globbed folder changes.
  if [ ! -f "$root/build/CMakeCache.txt" ] || [ ! -f "$root/build/Makefile" ]; then
    cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DSORVEL_BUILD_TESTS=OFF -DSORVEL_BUILD_BENCH=OFF >/dev/null
  fi
  cmake --build "$root/build" -j "$jobs" --target sorvel-launcher
fi
