#!/usr/bin/env bash
# Installs what is missing, builds the window and corvanel-convert, and starts
# the window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# corvanel-convert too, at build/app/cli/corvanel-convert where the README
# points scripts to it.
cmake --build build -j "$(nproc)" --target corvanel corvanel-convert
exec ./build/app/corvanel "$@"
