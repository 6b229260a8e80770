#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, then
# the threaded tests again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANEL_SANITIZE=thread -DCORVANEL_BUILD_APP=OFF >/dev/null
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threads

bash scripts/fuzz.sh

# The window once on a virtual X server, with a real click and a real clipboard.
bash tests/xvfb-run-window.sh build
