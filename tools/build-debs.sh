#!/usr/bin/env bash
# usage: tools/build-debs.sh BUILD OUTDIR [ARCH]
# The Debian packages (kavril, libkavril1, libkavril-dev) made by debian/rules from BUILD, a
# tree built already (KAVRIL_BUILT: its install, no build of their own), left in OUTDIR.
# ARCH (amd64, arm64, armhf) is a board build's; the machine's own by default.
set -eu

build=$(cd "${1:?usage: build-debs.sh BUILD OUTDIR [ARCH]}" && pwd)
out=${2:?usage: build-debs.sh BUILD OUTDIR [ARCH]}
arch=${3:-$(dpkg --print-architecture)}
source=$(cd "$(dirname "$0")/.." && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/kavril-debs.XXXXXX")
trap 'rm -rf "$work"' EXIT
# dpkg-buildpackage leaves the packages beside the folder it runs in.
mkdir "$work/kavril-1.0.0.0"
cp -r "$source/debian" "$work/kavril-1.0.0.0/"
(cd "$work/kavril-1.0.0.0" &&
    KAVRIL_BUILT=$build DEB_BUILD_OPTIONS="nocheck noddebs" \
        dpkg-buildpackage -a "$arch" -b -us -uc -d --no-pre-clean) >"$work/log" 2>&1 || {
    cat "$work/log" >&2
    echo "build-debs: dpkg-buildpackage failed" >&2
    exit 1
}
mkdir -p "$out"
mv "$work"/*.deb "$out/"
