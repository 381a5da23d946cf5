#!/usr/bin/env bash
# Installs what is missing, builds Framelux, leaves a sample film in the build folder and
# starts the player.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh install
scripts/build.sh build
sample="$PWD/build/sample.avi"
if [ ! -s "$sample" ]; then
    # Ten seconds of a moving test pattern with a tone.
    gst-launch-1.0 -q -e \
        videotestsrc num-buffers=250 pattern=ball ! video/x-raw,width=640,height=360,framerate=25/1 \
        ! timeoverlay ! videoconvert ! jpegenc ! avimux name=mux ! filesink location="$sample.part" \
        audiotestsrc num-buffers=431 freq=440 volume=0.2 ! audioconvert ! audio/x-raw,rate=44100,channels=2 ! mux.
    mv "$sample.part" "$sample"
fi
echo "A sample film to open: $sample"
exec build/Framelux "$@"
