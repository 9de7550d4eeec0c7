#!/usr/bin/env bash
# Installs what is missing, builds the test variant and runs every test:
# the native unit tests and the real-window test (CTest), the core unit
# tests again built with AddressSanitizer and UndefinedBehaviorSanitizer
# (in build-asan/), a short run of every fuzz driver (build-fuzz/), and the
# front end's tests (Vitest). Needs no display:
# the window test starts Xvfb.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests || { echo "[test] set-up or build failed"; exit 1; }

status=0
echo "[test] native tests (CTest)"
ctest --test-dir build-test --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" || status=1

echo "[test] core unit tests with ASan and UBSan (build-asan/)"
# -O1 with line tables: a quick build whose reports still name file and line.
if cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DSORVEL_SANITIZE=ON \
         -DSORVEL_BUILD_BENCH=OFF >/dev/null &&
   cmake --build build-asan --target core_tests -j "$(nproc 2>/dev/null || echo 2)"; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" || status=1
else
  echo "[test] the sanitizer build failed"
  status=1
fi

echo "[test] fuzz drivers, 5 s each (build-fuzz/)"
tests/fuzz/run.sh 5 || status=1

echo "[test] front-end tests (Vitest)"
(cd web && NO_COLOR=1 npm test) || status=1

[ $status = 0 ] && echo "[test] all suites passed" || echo "[test] FAILURES above"
exit $status
