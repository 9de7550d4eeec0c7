# Sourced by the benches of the real window (channel.sh, idle.sh, page.sh):
# takes BUILD_DIR from the first argument (default: build-test, the test
# build whose window WebDriver may drive) and checks for the programs a
# bench needs with `need PATH...` (relative to BUILD_DIR).
here=$(cd "$(dirname "$0")" && pwd)
build=$(dirname "$here")/build-test
case "${1:-}" in
  ""|--*) ;;
  *) build=$1; shift ;;
esac
need() {
  for f; do
    [ -x "$build/$f" ] || { echo "$(basename "$0"): no $f in $build (build it with -DSORVEL_AUTOMATION=ON)" >&2; exit 1; }
  done
}
