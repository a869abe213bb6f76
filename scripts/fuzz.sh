#!/usr/bin/env bash
# Builds every libFuzzer target under tests/fuzz/ with clang (ASan + UBSan) in build-fuzz and runs
# each for the given seconds from its seed corpus. Exits non-zero on any crash, leak or sanitizer
# report. Usage: scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
build=build-fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DKOLVANTA_SANITIZE=fuzzer-no-link,address,undefined \
  -DKOLVANTA_FUZZ=ON -DKOLVANTA_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_targets

status=0
for source in tests/fuzz/*.cc; do
  target=$(basename "$source" .cc)
  seeds="tests/fuzz/corpus/$target"
  # New inputs go to the build dir, so the committed seed corpus stays small and hand-made.
  work="$build/corpus/$target"
  artifacts="$build/artifacts/$target/"
  mkdir -p "$work" "$artifacts"
  log="$build/$target.log"
  echo "== $target: ${seconds}s"
  set +e
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/tests/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$work" $([[ -d "$seeds" ]] && echo "$seeds") >"$log" 2>&1
  rc=$?
  set -e
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  if ((rc != 0)) || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log"; then
    echo "$target: FAILED (exit $rc) after ${runs:-?} runs; see $log and $artifacts"
    grep -E 'ERROR|runtime error|SUMMARY' "$log" | head -20 || true
    status=1
  else
    echo "$target: ${runs:-?} runs, no findings"
  fi
done
exit "$status"
