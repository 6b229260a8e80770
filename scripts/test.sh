#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, the
# sanitizer builds, the fuzzers for a bounded time, and the window under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

# Warnings are errors in the plain build only: sanitizer instrumentation makes
# GCC's flow-based warnings (stringop-overflow) fire on correct code.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANEL_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# then broken files of every kind and one leak-checked conversion per kind.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANEL_SANITIZE=address,undefined -DCORVANEL_BUILD_APP=OFF >/dev/null
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir build-asan --output-on-failure -j "$jobs"
python3 tests/corrupt_corpus.py --convert build-asan/app/cli/corvanel-convert \
  --wav-check build/tests/wav_check --fixtures tests/fixtures
bash tests/leakcheck.sh build-asan/app/cli/corvanel-convert build/tests/wav_check
unset ASAN_OPTIONS UBSAN_OPTIONS

# The tests that run threads, under ThreadSanitizer.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANEL_SANITIZE=thread -DCORVANEL_BUILD_APP=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target threaded-tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threads

bash scripts/fuzz.sh

# The window once on a virtual X server, with a real click and a real clipboard.
bash tests/xvfb-run-window.sh build

# The window once on a headless sway, clipboard watched through data-control.
CORVANEL_REQUIRE_WAYLAND=1 bash tests/wayland-run-window.sh build

# The Debian package from the normal build tree, checked as a user gets it
# (lintian, apt-get install, the installed programs, purge), and the
# several-machines recipe of the README with parallel -j 2 and a kill half-way.
bash tests/package-check.sh build
bash tests/parallel-recipe.sh build
