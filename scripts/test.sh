#!/usr/bin/env bash
# Installs what is missing, builds Framelux with warnings as errors and runs every test.
# Usage: scripts/test.sh [build-dir [extra cmake options...]]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh install
build="${1:-build}"
scripts/build.sh "$@"
# Unit and window tests use Qt's offscreen platform; the end-to-end ones need a real X server,
# one that does not reset when its last client leaves: a window manager started during a reset
# finds no display.
ctest --test-dir "$build" --output-on-failure -LE e2e
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" ctest --test-dir "$build" --output-on-failure -L e2e --no-tests=ignore
