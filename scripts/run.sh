#!/usr/bin/env bash
# Installs what is missing, builds the player alone into build-run, leaves a sample film there
# and starts the player.
# Usage: scripts/run.sh [--check]
#   --check  starts the player on a virtual X server instead, waits for its main window, opens
#            the sample film through the open dialog, waits for it to play and quits; exits
#            non-zero if any step fails. CI runs this from a fresh clone.
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
case "${1:-}" in
"") ;;
--check) check=true ;;
*)
    echo "usage: $0 [--check]" >&2
    exit 2
    ;;
esac

scripts/deps.sh install

# Its own folder and only the program's target: the tests and benchmarks are not built.
build=build-run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target Framelux

sample="$PWD/$build/sample.avi"
if [ ! -s "$sample" ]; then
    # Ten seconds of a ball moving on blue, with a running clock and a tone.
    gst-launch-1.0 -q -e \
        videotestsrc num-buffers=250 pattern=ball background-color=0xff1f4e79 foreground-color=0xffffd23f \
        ! video/x-raw,width=640,height=360,framerate=25/1 \
        ! timeoverlay ! videoconvert ! jpegenc ! avimux name=mux ! filesink location="$sample.part" \
        audiotestsrc num-buffers=431 freq=440 volume=0.2 ! audioconvert ! audio/x-raw,rate=44100,channels=2 ! mux.
    mv "$sample.part" "$sample"
fi

if ! $check; then
    echo "A sample film to open: $sample"
    exec "$build/Framelux"
fi

# Runs on the virtual X server: the player, its main window, the sample film through the real
# open dialog, then Alt+X. Every wait has a deadline.
check_player() {
    local program=$1 sample=$2
    fail() {
        echo "run check: $*" >&2
        kill "$pid" 2>/dev/null || true
        exit 1
    }
    # The first visible window of the player whose title matches, within a minute.
    window() { timeout 60 xdotool search --all --sync --onlyvisible --pid "$pid" --name "$1" | head -n 1; }

    "$program" &
    local pid=$!
    local main dialog
    main=$(window '^Framelux$') || true
    [ -n "$main" ] || fail "the main window did not come up"
    echo "run check: main window up"

    # The folder button: x 167 in the toolbar, behind its edge and grip, in the band below the
    # 260-row video area and the 25-row slider.
    xdotool mousemove --window "$main" $((11 + 167 + 11)) $((260 + 25 + 2 + 11)) click 1
    # The open dialog is the player's other window, whatever the language of its title.
    for _ in $(seq 600); do
        dialog=$(xdotool search --all --onlyvisible --pid "$pid" --name . 2>/dev/null | grep -vx "$main" | head -n 1) || true
        [ -n "$dialog" ] && break
        kill -0 "$pid" 2>/dev/null || fail "the player ended while opening its open dialog"
        sleep 0.1
    done
    [ -n "$dialog" ] || fail "the open dialog did not come up"
    xdotool windowfocus --sync "$dialog"
    xdotool type --delay 5 "$sample"
    xdotool key Return
    [ -n "$(window '^Framelux \(sample\.avi\)$')" ] || fail "the sample film did not open"
    echo "run check: the sample film plays"

    # The player may be gone before the key's release is sent, which xdotool reports as an
    # error; the player's exit status tells.
    xdotool key --window "$main" alt+x 2>/dev/null || true
    for _ in $(seq 600); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && fail "the player did not end on Alt+X"
    local status=0
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || fail "the player ended with status $status"
    echo "run check: the player ended with status 0"
}

xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
    bash -c "set -euo pipefail; $(declare -f check_player); check_player \"\$@\"" \
    check_player "$build/Framelux" "$sample"
