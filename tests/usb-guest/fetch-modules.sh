#!/usr/bin/env bash
# usage: fetch-modules.sh KERNEL_DIR
# Leaves in KERNEL_DIR/usb-serial-modules/lib/modules/VERSION the modules the USB serial guest
# loads, from the same Debian package as the kernel tools/fetch-guest-kernel.sh left in
# KERNEL_DIR: usbcore and usb-common, the UHCI host controller's driver, usbserial and
# ftdi_sio, each at its place in the package's tree. The package ships no modules.dep; the
# guest makes one with busybox depmod. The package is downloaded and unpacked, never
# installed; modules already there are kept.
set -eu

dir=${1:?usage: fetch-modules.sh KERNEL_DIR}
dir=$(cd "$dir" && pwd)
out=$dir/usb-serial-modules
wanted="usbcore usb-common uhci-hcd usbserial ftdi_sio"

die() { echo "usb-guest fetch-modules: $*" >&2; exit 1; }

exec 9>"$dir/.usb-serial-modules.lock"
flock 9
[ -s "$out/release" ] && exit 0

[ -s "$dir/package" ] && [ -s "$dir/vmlinux" ] || die "no kernel in $dir: run tools/fetch-guest-kernel.sh $dir first"
package=$(cat "$dir/package")
release=${package#linux-image-}
# Modules only load into the very build they were made with: take the kernel's own version.
version=$(strings -n 20 "$dir/vmlinux" | sed -n 's/^Linux version .* Debian \([0-9][^ ]*\) .*/\1/p' | head -n 1)
[ -n "$version" ] || die "cannot read the Debian version of $dir/vmlinux"

work=$(mktemp -d "$dir/usb-serial-modules.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "usb-guest fetch-modules: downloading $package=$version" >&2
(cd "$work" && apt-get download -q "$package=$version" >/dev/null 2>"$work/apt.err") || {
    cat "$work/apt.err" >&2
    die "cannot download $package=$version (no network or stale lists: apt-get update; a kernel" \
        "no longer published: remove $dir and fetch both again)"
}
deb=$(ls "$work"/*.deb)

paths=""
listing=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
for name in $wanted; do
    path=$(grep -E "/$name\.ko$" <<<"$listing" | head -n 1)
    [ -n "$path" ] || die "$package has no module $name"
    paths="$paths $path"
done
mkdir "$work/root"
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/root" $paths || die "cannot unpack$paths"
[ -d "$work/root/lib/modules/$release" ] || die "$package keeps no modules under /lib/modules/$release"
echo "$release" >"$work/root/release"
rm -rf "$out"
mv "$work/root" "$out"
echo "usb-guest fetch-modules: $(find "$out" -name '*.ko' | wc -l) modules of $package=$version in $out" >&2
