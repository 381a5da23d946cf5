#!/usr/bin/env bash
# The one list of Debian packages Framelux needs to build, run, test and benchmark, and apart
# from it those that only building the Debian package needs (scripts/package.sh).
# Usage: scripts/deps.sh list|install [packaging]
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build pkg-config clang-format
    qt6-base-dev qt6-base-dev-tools libgl-dev
    libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
    gstreamer1.0-plugins-ugly gstreamer1.0-libav
    gstreamer1.0-x        # timeoverlay, for the sample film of scripts/run.sh
    libjpeg62-turbo-dev
    libpng-dev            # the lossless PNG still
    libexiv2-dev          # where a still came from, written into it as EXIF and XMP
    libzimg-dev           # the picture's conversion to BGRx
    libswscale-dev        # the benchmark's reference conversion
    libxcb-shm0-dev       # the picture painted through X shared memory
    qt6-translations-l10n # Qt's own dialogs in the user's language
    librsvg2-bin          # the icon's PNG sizes, drawn from its SVG at build time
    desktop-file-utils    # checks the installed .desktop entry
    xvfb xauth xdotool x11-utils imagemagick fonts-dejavu-core
    mpv libjpeg-turbo-progs # the benchmark harness's references (scripts/bench.sh)
    ffmpeg                # test films GStreamer cannot make (VP9 with alpha), the HDR tests' reference
    openbox wmctrl        # a window manager for the end-to-end tests that need one
    xclip                 # the end-to-end test reads the copied frame back from the clipboard
    libimage-exiftool-perl # the tests read a still's EXIF and XMP back with exiftool
)

PACKAGING=(
    debhelper dpkg-dev    # dpkg-buildpackage and dh, with dpkg-shlibdeps
    lintian               # Debian's own checks of the built package
    appstream             # appstreamcli validates the software-centre data
)

if [ "${2:-}" = packaging ]; then
    PACKAGES=("${PACKAGING[@]}")
elif [ -n "${2:-}" ]; then
    echo "usage: $0 list|install [packaging]" >&2
    exit 2
fi

case "${1:-list}" in
list)
    printf '%s\n' "${PACKAGES[@]}"
    ;;
install)
    missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        exit 0
    fi
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
    ;;
*)
    echo "usage: $0 list|install [packaging]" >&2
    exit 2
    ;;
esac
