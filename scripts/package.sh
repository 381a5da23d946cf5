#!/usr/bin/env bash
# Builds the Debian package framelux_<version>_<arch>.deb into the top of the repository and
# checks it: lintian, the menu entry, the software-centre data.
# Usage: scripts/package.sh [--check]
#   --check  then installs it with apt, starts the menu entry's command on a virtual X server,
#            checks the window, its icon and the help text, quits, opens a film through the
#            entry's command, quits, removes the package and
#            checks that none of its files is left. CI runs this. It installs into /usr: not
#            on a machine where framelux is installed and wanted.
#
# The package is built by debhelper from debian/, in a copy under build-deb/ of the files git
# tracks or would track, as they are in the work tree, so nothing is written into the sources.
# Its version is the project's version in CMakeLists.txt: the Debian changelog is written
# here from it.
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
scripts/deps.sh install packaging

version=$(sed -n 's/^project(Framelux VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
if [ -z "$version" ]; then
    echo "package: no version in the project() line of CMakeLists.txt" >&2
    exit 1
fi
arch=$(dpkg --print-architecture)
deb="framelux_${version}_${arch}.deb"

work="$PWD/build-deb"
src="$work/framelux-$version"
rm -rf "$work"
mkdir -p "$src"
# A tracked file deleted in the work tree is left out, as a build would leave it out.
git ls-files -z --cached --others --exclude-standard |
    tar --null --files-from=- --ignore-failed-read -cf - | tar -xf - -C "$src"

# The version, the date of the last commit (not of the build) and that commit.
maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
cat >"$src/debian/changelog" <<EOF
framelux ($version) unstable; urgency=medium

  * Framelux $version, from commit $(git rev-parse --short HEAD).

 -- $maintainer  $(git log -1 --format=%cD)
EOF

echo "package: building $deb"
(cd "$src" && dpkg-buildpackage --build=binary --no-sign -Jauto) >"$work/build.log" 2>&1 || {
    tail -n 40 "$work/build.log" >&2
    echo "package: the build failed; the whole log is $work/build.log" >&2
    exit 1
}
cp "$work/$deb" .

echo "package: lintian"
lintian --fail-on error,warning --display-info "$work/framelux_${version}_${arch}.changes"

# The menu entry and the software-centre data as the package installs them, together: the
# description must name a menu entry that the package has, with the icon it names.
root="$work/root"
dpkg-deb --extract "$deb" "$root"
# Neither may say anything but pedantic hints.
echo "package: desktop-file-validate"
remarks=$(desktop-file-validate "$root"/usr/share/applications/*.desktop 2>&1) || true
if [ -n "$remarks" ]; then
    echo "$remarks" >&2
    exit 1
fi
echo "package: appstreamcli validate-tree"
appstreamcli validate-tree --strict --no-net "$root"

echo "package: $PWD/$deb"
$check || exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
fail() {
    echo "package check: $*" >&2
    exit 1
}

# Nothing for building comes with it: no -dev package among what it depends on, however deep.
for field in Depends Recommends; do
    if dpkg-deb --field "$deb" "$field" | grep -Eq -- '-dev\b'; then
        fail "$field names a -dev package: $(dpkg-deb --field "$deb" "$field")"
    fi
done

echo "package check: apt-get install ./$deb"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "./$deb" >/dev/null
# Whatever fails from here on, the package does not stay on the machine.
trap 'DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq framelux >/dev/null || true' EXIT
installed=$(dpkg -L framelux)
closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances framelux | grep -v '^ ')
if grep -E -- '-dev$' <<<"$closure"; then
    fail "the dependencies above of framelux are for building"
fi

# The menu entry's command, its icon by the name the entry gives, and the help text beside the
# program that the link on the PATH leads to.
entry=/usr/share/applications/io.github.framelux.framelux.desktop
exec_line=$(sed -n 's/^Exec=//p' "$entry")
command=${exec_line%% *}
icon=$(sed -n 's/^Icon=//p' "$entry")
# The entry hands the files it opens to the program ("Open with"); %F is where they go.
[[ "$exec_line" == *%F* ]] || fail "the menu entry's Exec passes no files (%F): $exec_line"
[ "$(command -v "$command")" = /usr/bin/framelux ] || fail "$command is not /usr/bin/framelux on the PATH"
program=$(readlink -f /usr/bin/framelux)
[ -x "$program" ] || fail "/usr/bin/framelux leads to no program"
cmp "$(dirname "$program")/README.TXT" app/README.TXT || fail "the help text is not beside the program"
for size in 16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256; do
    [ -s "/usr/share/icons/hicolor/$size/apps/$icon.png" ] || fail "no $size icon named $icon"
done
[ -s "/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no scalable icon named $icon"
[ -s /usr/share/man/man1/framelux.1.gz ] || fail "no manual page"

# A film to open through the entry, as a file manager opens one: one second of red.
film="$work/film.avi"
gst-launch-1.0 -q videotestsrc num-buffers=25 pattern=red \
    ! video/x-raw,width=320,height=240,framerate=25/1 ! jpegenc ! avimux \
    ! filesink location="$film" || fail "could not make the test film"

# On the virtual X server, from another folder: the entry's command with no file (%F empty),
# the main window, the icon it carries, the help window with the text in it, then Alt+X; then
# the command with the film for %F, whose window comes up titled by the film. Every wait has a
# deadline.
check_installed() {
    local exec_line=$1 shots=$2 film=$3
    local command=${exec_line//%F/}
    fail() {
        echo "package check: $*" >&2
        kill "$pid" 2>/dev/null || true
        exit 1
    }
    window() { timeout 60 xdotool search --all --sync --onlyvisible --pid "$pid" --name "$1" | head -n 1; }

    cd /
    sh -c "exec $command" &
    local pid=$!
    local main help
    main=$(window '^Framelux$') || true
    [ -n "$main" ] || fail "the main window did not come up"
    echo "package check: main window up"
    local icons
    icons=$(xprop -id "$main" _NET_WM_ICON)
    grep -q 'Icon (16 x 16)' <<<"$icons" && grep -q 'Icon (48 x 48)' <<<"$icons" ||
        fail "the main window carries no icon"

    # The help button: x 219 in the toolbar, behind its edge and grip, in the band below the
    # 260-row video area and the 25-row slider.
    xdotool mousemove --window "$main" $((11 + 219 + 11)) $((260 + 25 + 2 + 11)) click 1
    help=$(window '^Help$') || true
    [ -n "$help" ] || fail "the help window did not come up"
    # Its text box, inside its frame and left of and above its scroll bars: an empty one is
    # all white there; the text makes thousands of dark pixels.
    local dark=0
    for _ in $(seq 100); do
        import -window "$help" "$shots/help.png"
        dark=$(convert "$shots/help.png" -crop 460x370+4+4 -colorspace gray -threshold 37.5% \
            -format '%[fx:round((1 - mean) * w * h)]' info:)
        [ "$dark" -gt 1000 ] && break
        sleep 0.1
    done
    [ "$dark" -gt 1000 ] || fail "the help window shows no text ($dark dark pixels)"
    echo "package check: the help window shows its text"
    # The main window takes keys again once the help window, which is modal, is gone.
    xdotool key --window "$help" alt+c
    for _ in $(seq 600); do
        [ -z "$(xdotool search --all --onlyvisible --pid "$pid" --name '^Help$')" ] && break
        sleep 0.1
    done

    xdotool key --window "$main" alt+x 2>/dev/null || true
    for _ in $(seq 600); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && fail "the program did not end on Alt+X"
    local status=0
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || fail "the program ended with status $status"
    echo "package check: the program ended with status 0"

    sh -c "exec ${exec_line//%F/$(printf '%q' "$film")}" &
    pid=$!
    main=$(window "^Framelux \\($(basename "$film")\\)\$") || true
    [ -n "$main" ] || fail "the film given through the menu entry did not open"
    echo "package check: the menu entry opened $(basename "$film")"
    xdotool key --window "$main" alt+x 2>/dev/null || true
    for _ in $(seq 600); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && fail "the program did not end on Alt+X"
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || fail "the program with a film ended with status $status"
}
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
    bash -c "set -euo pipefail; $(declare -f check_installed); check_installed \"\$@\"" \
    check_installed "$exec_line" "$work" "$film"

echo "package check: apt-get remove framelux"
DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq framelux >/dev/null
trap - EXIT
dpkg-query -W framelux >/dev/null 2>&1 && fail "dpkg still knows framelux after its removal"
# Each file and link it had is gone; a folder it had stays only while it holds something or
# another package has it too.
left=()
while IFS= read -r path; do
    [ "$path" = /. ] && continue
    if [ -L "$path" ] || [ -e "$path" ]; then
        if [ -d "$path" ] && [ ! -L "$path" ]; then
            [ -n "$(ls -A "$path")" ] || dpkg-query -S "$path" >/dev/null 2>&1 || left+=("$path")
        else
            left+=("$path")
        fi
    fi
done <<<"$installed"
[ ${#left[@]} -eq 0 ] || fail "left after removal: ${left[*]}"
echo "package check: removed, $(wc -l <<<"$installed") paths of the package checked, none left"
