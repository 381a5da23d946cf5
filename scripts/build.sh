#!/usr/bin/env bash
# Configures and builds Framelux into a build folder with warnings as errors.
# Usage: scripts/build.sh [build-dir [extra cmake options...]]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
shift || true
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFRAMELUX_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
