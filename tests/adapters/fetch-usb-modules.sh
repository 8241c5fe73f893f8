#!/usr/bin/env bash
# usage: fetch-usb-modules.sh KERNEL_DIR
# Leaves in KERNEL_DIR/usb-modules the USB modules the adapter guest loads, from the same
# Debian package as the kernel tools/fetch-guest-kernel.sh left in KERNEL_DIR: the gadget side
# (dummy_hcd, libcomposite, usb_f_fs), the host side (usbserial and the four chip drivers) and
# everything they depend on, with load-order.txt listing them dependencies first. The package
# is downloaded and unpacked, never installed (tests/guest-common/kernel-package.sh);
# modules already there are kept.
set -eu

kernel=${1:?usage: fetch-usb-modules.sh KERNEL_DIR}
wanted="dummy_hcd libcomposite usb_f_fs usbserial ch341 cp210x pl2303 ftdi_sio"

. "$(dirname "$0")/../guest-common/kernel-package.sh"
fetch_kernel_package fetch-usb-modules "$kernel" usb-modules load-order.txt

# The package has no modules.dep (depmod makes it at install): each module names what it
# needs in its own modinfo, so the closure is found by unpacking as it goes.
dpkg-deb -c "$deb" | awk '{ print $NF }' | grep '\.ko$' >"$work/listing" || die "no modules in $(basename "$deb")"
path_of() { awk -v m="$1" '{ n = $0; sub(/.*\//, "", n); sub(/\.ko$/, "", n); gsub(/-/, "_", n)
    if (n == m) { print; exit } }' "$work/listing"; }
mkdir "$work/root" "$work/out"
depends() { strings "$work/root/$(path_of "$1")" | sed -n 's/^depends=//p' | tr ',' ' ' | tr '-' '_'; }

# Unpacked a round at a time: each round the modules named so far, then what they need.
needed=$wanted unpacked=""
while :; do
    fresh=""
    for name in $(printf '%s\n' $needed | sort -u); do
        case " $unpacked " in *" $name "*) ;; *) fresh="$fresh $name" ;; esac
    done
    [ -n "$fresh" ] || break
    paths=""
    for name in $fresh; do
        path=$(path_of "$name")
        [ -n "$path" ] || die "$package has no module $name"
        paths="$paths $path"
    done
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/root" $paths || die "cannot unpack$paths"
    unpacked="$unpacked$fresh"
    for name in $fresh; do needed="$needed $(depends "$name")"; done
done

order=""
add() {  # depth first, so every module comes after what it needs
    local name=$1 dependency
    case " $order " in *" $name "*) return 0 ;; esac
    for dependency in $(depends "$name"); do add "$dependency"; done
    order="$order $name"
    cp "$work/root/$(path_of "$name")" "$work/out/"
    basename "$(path_of "$name")" >>"$work/out/load-order.txt"
}
for name in $wanted; do add "$name"; done
rm -rf "$out"
mv "$work/out" "$out"
echo "fetch-usb-modules: $(wc -l <"$out/load-order.txt") modules of $package=$version in $out" >&2
