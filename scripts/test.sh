#!/usr/bin/env bash
# Installs what is missing, builds the test variant and runs every test:
# the native unit tests and the real-window test (CTest), and the front
# end's tests (Vitest). Needs no display: the window test starts Xvfb.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests || { echo "[test] set-up or build failed"; exit 1; }

status=0
echo "[test] native tests (CTest)"
ctest --test-dir build-test --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" || status=1

echo "[test] front-end tests (Vitest)"
(cd web && NO_COLOR=1 npm test) || status=1

[ $status = 0 ] && echo "[test] all suites passed" || echo "[test] FAILURES above"
exit $status
