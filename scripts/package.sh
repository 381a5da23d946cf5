#!/usr/bin/env bash
# Builds the Debian package framelux_<version>_<arch>.deb into the top of the repository and
# checks it: lintian, the menu entry, the software-centre data.
# Usage: scripts/package.sh
#
# The package is built by debhelper from debian/, in a copy of the files git tracks or would (as they
# are in the work tree) under build-deb/, so nothing is written into the sources. Its version
# is the project's version in CMakeLists.txt: the Debian changelog is written here from it.
set -euo pipefail
cd "$(dirname "$0")/.."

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
git ls-files -z --cached --others --exclude-standard | tar --null --files-from=- --ignore-failed-read -cf - | tar -xf - -C "$src"

# The version, the date (that of the last commit, so a rebuild of it is the same package) and
# the commit it was built from.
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
echo "package: desktop-file-validate"
desktop-file-validate "$root"/usr/share/applications/*.desktop
echo "package: appstreamcli validate-tree"
appstreamcli validate-tree --no-net "$root"

echo "package: $PWD/$deb"
