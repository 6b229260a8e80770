#!/usr/bin/env bash
# Installs what is missing, builds the window and corvanel-convert, and starts
# the window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The same Release build as scripts/test.sh makes, so that neither rebuilds
# the tree for the other.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# corvanel-convert too, at build/app/cli/corvanel-convert where the README
# points scripts to it.
cmake --build build -j "$(nproc)" --target corvanel corvanel-convert
exec ./build/app/corvanel "$@"
