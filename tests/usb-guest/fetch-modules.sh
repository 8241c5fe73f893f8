#!/usr/bin/env bash
# usage: fetch-modules.sh KERNEL_DIR
# Leaves in KERNEL_DIR/usb-serial-modules/lib/modules/VERSION the modules the USB serial guest
# loads, from the same Debian package as the kernel tools/fetch-guest-kernel.sh left in
# KERNEL_DIR: usbcore and usb-common, the UHCI host controller's driver, usbserial and
# ftdi_sio, each at its place in the package's tree. The package ships no modules.dep; the
# guest makes one with busybox depmod. The package is downloaded and unpacked, never
# installed (tests/guest-common/kernel-package.sh); modules already there are kept.
set -eu

kernel=${1:?usage: fetch-modules.sh KERNEL_DIR}
wanted="usbcore usb-common uhci-hcd usbserial ftdi_sio"

. "$(dirname "$0")/../guest-common/kernel-package.sh"
fetch_kernel_package "usb-guest fetch-modules" "$kernel" usb-serial-modules release
release=${package#linux-image-}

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
