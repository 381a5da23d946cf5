#!/usr/bin/env bash
# The benchmark harness: builds what it needs, makes its films (kept in the build folder),
# then prints the player's figures against their references (bench_player) and the table
# of every other benchmark program in bench/.
# Usage: scripts/bench.sh            the full run (about 25 minutes on two cores)
#        scripts/bench.sh --smoke    a short run on short films: checks the harness works
# BENCH_BUILD (default build) is the build folder; BENCH_ROUNDS, BENCH_LAUNCHES override
# the number of rounds of the playing and of the launching figures.
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
[ "${1:-}" = "--smoke" ] && smoke=1
build="${BENCH_BUILD:-build}"

scripts/deps.sh install
# The tests' build (optimised, with symbols for profiling): the work that counts is done in
# GStreamer, libjpeg and Qt, built as the user has them.
scripts/build.sh "$build" >/dev/null

films="$PWD/$build/bench-films"
mkdir -p "$films"
if [ $smoke = 1 ]; then
    seconds_hd=3 seconds_4k=3 seconds_vp9=3
    rounds=${BENCH_ROUNDS:-1} launches=${BENCH_LAUNCHES:-1} snapshots=2 engine_cycles=5
    export BENCH_SMOKE=1
else
    seconds_hd=30 seconds_4k=10 seconds_vp9=20
    rounds=${BENCH_ROUNDS:-5} launches=${BENCH_LAUNCHES:-7} snapshots=5 engine_cycles=40
fi

# Films with the frame's number in their top band (bench_player make-film), 8-bit 4:2:0 as
# films are. Made once and kept: the name carries the recipe's version and length.
make_film() { # name width height seconds video-encoder muxer audio-encoder
    local out="$films/$1-v3-$4s.${6%mux}"
    if [ ! -s "$out" ]; then
        echo "making $out" >&2
        "$build/bench/bench_player" make-film "$out.part" "$2" "$3" "$4" "$5" "$6" "$7"
        mv "$out.part" "$out"
    fi
    echo "$out"
}

h264="x264enc speed-preset=veryfast key-int-max=250"
film_hd=$(make_film hd-h264 1920 1080 $seconds_hd "$h264 bitrate=8000 ! video/x-h264,profile=high ! h264parse" mp4mux "avenc_aac ! aacparse")
film_4k=$(make_film 4k-h264 3840 2160 $seconds_4k "$h264 bitrate=25000 ! video/x-h264,profile=high ! h264parse" mp4mux "avenc_aac ! aacparse")
film_vp9=$(make_film 720p-vp9 1280 720 $seconds_vp9 \
    "vp9enc deadline=1 cpu-used=8 target-bitrate=2500000 keyframe-max-dist=250" webmmux "opusenc")

echo "## Benchmarks"
echo
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'),"\
    "$(awk '/MemTotal/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo); $(uname -sr);" \
    "load average at the start $(cut -d' ' -f1-3 /proc/loadavg)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A program that fails goes on to the next and fails the harness at the end.
failed=()
"$build/bench/bench_player" --program "$PWD/$build/Framelux" \
    --film 1080p="$film_hd" --film 4k="$film_4k" --film vp9="$film_vp9" \
    --rounds "$rounds" --launches "$launches" --snapshots "$snapshots" --work "$work" ||
    failed+=(bench_player)
echo
echo "Load average at the end of the player's figures: $(cut -d' ' -f1-3 /proc/loadavg)"

# Every other benchmark program prints its own table; BENCH_SMOKE makes them short.
for source in bench/*.cpp; do
    name=$(basename "$source" .cpp)
    args=()
    case "$name" in
    bench_player) continue ;;
    bench_engine) args=("$film_hd" "$engine_cycles") ;;
    bench_convert) args=("$film_hd" "$film_4k" "$film_vp9") ;;
    # Their first argument is how many rounds or opens; the smallest they take, when short.
    bench_step | bench_openclose) if [ $smoke = 1 ]; then args=(1); fi ;;
    esac
    echo
    echo "### $name"
    echo
    "$build/bench/$name" "${args[@]}" || failed+=("$name")
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "failed: ${failed[*]}" >&2
    exit 1
fi
