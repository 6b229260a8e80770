#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/fuzz_*.cpp) with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz, and runs each
# for a bounded time, seeded with the committed files its "// fuzz-seeds:"
# line names and run with the extra options of its "// fuzz-options:" line.
# Exits non-zero when any target finds a crash, a hang, a sanitizer report or
# an oversized allocation; the input that did it is kept in build-fuzz/artifacts.
#
# Usage: scripts/fuzz.sh [seconds per target, default 15]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
build=build-fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -fno-sanitize-recover=undefined" \
  -DCORVANEL_SANITIZE=address,undefined -DCORVANEL_FUZZ=ON \
  -DCORVANEL_BUILD_APP=OFF -DCORVANEL_BUILD_TESTS=OFF >/dev/null

sources=(tests/fuzz/fuzz_*.cpp)
targets=()
for source in "${sources[@]}"; do targets+=("$(basename "$source" .cpp)"); done
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

mkdir -p "$build/artifacts"
failed=()
for source in "${sources[@]}"; do
  target=$(basename "$source" .cpp)
  corpus=$(mktemp -d)
  seeds=$(sed -n 's|^// fuzz-seeds:||p' "$source")
  options=$(sed -n 's|^// fuzz-options:||p' "$source")
  for pattern in $seeds; do
    for seed in $pattern; do
      [ -f "$seed" ] && cp "$seed" "$corpus/"
    done
  done
  log="$build/artifacts/$target.log"
  # shellcheck disable=SC2086  # the options are words on purpose
  if UBSAN_OPTIONS=print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
     "$build/tests/fuzz/$target" "$corpus" -max_total_time="$seconds" -timeout=10 \
       -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" $options >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "$target: clean, ${runs:-?} runs in ${seconds} s (${rate:-?} per second)"
  else
    echo "$target: FAILED, see $log"
    grep -m 5 -E "ERROR|runtime error|SUMMARY|Test unit written" "$log" || true
    failed+=("$target")
  fi
  rm -rf "$corpus"
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "Fuzz targets with findings: ${failed[*]}"
  exit 1
fi
