#!/usr/bin/env bash
# Builds the fuzz drivers (clang, libFuzzer, ASan + UBSan) into build-fuzz/
# and runs each one for a fixed time from its seed corpus in
# tests/fuzz/corpus/<driver>/. New inputs go to a scratch folder, never into
# the tree. Exits non-zero when any driver finds a fault; the input that
# shows it is kept under the scratch folder and named in the output.
#
#   tests/fuzz/run.sh [SECONDS_PER_DRIVER]     (default 20)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
budget=${1:-20}
build="$root/build-fuzz"

# clang with its libFuzzer runtime (Debian: clang, libclang-rt-14-dev).
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' > "$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
  "$root/scripts/setup.sh" --fuzz-tools || { echo "[fuzz] could not install clang and libFuzzer"; exit 1; }
fi

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" || { echo "[fuzz] build failed"; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/sorvel-fuzz-XXXXXX")
failed=()
for seeds in "$here"/corpus/*/; do
  name=$(basename "$seeds")
  driver="$build/fuzz_$name"
  [ -x "$driver" ] || { echo "[fuzz] no driver for corpus $name"; failed+=("$name"); continue; }
  mkdir -p "$scratch/$name"
  extra=()
  [ -f "$here/$name.dict" ] && extra+=("-dict=$here/$name.dict")
  echo "[fuzz] $name: ${budget} s"
  if "$driver" -max_total_time="$budget" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1 \
       -artifact_prefix="$scratch/$name-" "${extra[@]}" "$scratch/$name" "$seeds" \
       >"$scratch/$name.log" 2>&1; then
    grep -aE '^stat::number_of_executed_runs|^#[0-9]+.*DONE' "$scratch/$name.log" | tail -2 | sed "s/^/[fuzz]   /"
  else
    echo "[fuzz] $name FAILED; log and input in $scratch:"
    tail -30 "$scratch/$name.log"
    failed+=("$name")
  fi
done
# Drivers without a corpus folder would silently be skipped.
for driver in "$build"/fuzz_*; do
  name=${driver##*/fuzz_}
  [ -d "$here/corpus/$name" ] || { echo "[fuzz] driver $name has no seed corpus"; failed+=("$name"); }
done

if [ ${#failed[@]} -eq 0 ]; then
  echo "[fuzz] every driver ran clean for ${budget} s"
  rm -rf "$scratch"
  exit 0
fi
echo "[fuzz] faults in: ${failed[*]} (inputs kept in $scratch)"
exit 1
