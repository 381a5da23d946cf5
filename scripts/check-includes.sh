#!/usr/bin/env bash
# The include rules the compiler alone would let pass. CI runs this; it prints each include it
# refuses and fails if there is one.
#   1. No include climbs out of the folders on the include path: no "../", no absolute path.
#   2. The engine's private headers (media/private/) are included only by the engine itself and
#      by what links framelux_media_private: the engine's tests, the test films, the benchmarks.
# Usage: scripts/check-includes.sh
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h')
refused=0

climbing=$(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<](/|([^">]*/)?\.\./)' \
    "${sources[@]}" || true)
if [[ -n "$climbing" ]]; then
    echo "An include that climbs out of the include path (\"../\" or an absolute path):"
    echo "$climbing"
    refused=1
fi

private_names=$(git ls-files --cached --others --exclude-standard -- 'media/private/*.h' |
    xargs -n1 basename | sed 's/\./\\./g' | paste -sd'|')
outside=()
for file in "${sources[@]}"; do
    case "$file" in
    media/* | tests/media/* | tests/fixtures/* | bench/*) ;;
    *) outside+=("$file") ;;
    esac
done
leaking=$(grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]([^\">]*/)?(private/[^\">]*|${private_names})[\">]" \
    "${outside[@]}" || true)
if [[ -n "$leaking" ]]; then
    echo "A private engine header outside the engine, its tests, the test films or the benchmarks:"
    echo "$leaking"
    refused=1
fi

exit "$refused"
