#!/usr/bin/env bash
# usage: tools/fetch-guest-kernel.sh DIR
# Leaves Debian 12's own 6.1 kernel in DIR/vmlinuz for the QEMU guest tests, and beside it
# DIR/vmlinux, the same kernel unpacked: QEMU boots that directly (PVH), which spares the
# emulated CPU seconds of decompression. The package is downloaded and unpacked, never
# installed; a kernel already in DIR is kept.
set -eu

dir=${1:?usage: fetch-guest-kernel.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

die() { echo "fetch-guest-kernel: $*" >&2; exit 1; }

# Two build trees may ask at once; one downloads, the other waits for it.
exec 9>"$dir/.lock"
flock 9

[ -s "$dir/vmlinuz" ] && [ -s "$dir/vmlinux" ] && [ -s "$dir/config" ] && exit 0

# The metapackage names the current ABI; the newest versioned package stands in for it.
package=$(apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-6\.1\.[0-9.-]*-amd64\)$/\1/p' | head -n 1)
if [ -z "$package" ]; then
    package=$(apt-cache search --names-only '^linux-image-6\.1\.[0-9.-]*-amd64$' 2>/dev/null |
        cut -d' ' -f1 | sort -V | tail -n 1)
fi
[ -n "$package" ] || die "apt knows no linux-image-6.1*-amd64 package; run apt-get update"

work=$(mktemp -d "$dir/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "fetch-guest-kernel: downloading $package" >&2
(cd "$work" && apt-get download -q "$package" >/dev/null 2>"$work/apt.err") || {
    cat "$work/apt.err" >&2
    die "cannot download $package (no network, or stale lists: run apt-get update)"
}
deb=$(ls "$work"/*.deb)

# Only the kernel and its config: the modules are not needed and are most of the package.
mkdir "$work/root"
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/root" --wildcards './boot/vmlinuz-*' './boot/config-*' ||
    die "cannot unpack $deb"
vmlinuz=$(ls "$work"/root/boot/vmlinuz-* | head -n 1)
config=$(ls "$work"/root/boot/config-* | head -n 1)

# The tests need the 16550 driver built in and port access for the guest helper.
for option in CONFIG_SERIAL_8250=y CONFIG_X86_IOPL_IOPERM=y CONFIG_DEVTMPFS=y CONFIG_BLK_DEV_INITRD=y \
    CONFIG_PVH=y CONFIG_KERNEL_XZ=y; do
    grep -qx "$option" "$config" || die "$package lacks $option"
done

# The bzImage carries the kernel as one xz stream after its setup code.
offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | head -n 1 | cut -d: -f1)
[ -n "$offset" ] || die "no xz stream in $(basename "$vmlinuz")"
tail -c +$((offset + 1)) "$vmlinuz" | xz -dcq --single-stream >"$work/vmlinux" ||
    die "cannot unpack the kernel in $(basename "$vmlinuz")"
readelf -n "$work/vmlinux" | grep -Eq 'Xen.*(0x00000012|PHYS32)' || die "the unpacked kernel has no PVH entry"

mv "$config" "$dir/config"
mv "$work/vmlinux" "$dir/vmlinux"
mv "$vmlinuz" "$dir/vmlinuz"
echo "$package" >"$dir/package"
echo "fetch-guest-kernel: $dir/vmlinuz is $package" >&2
