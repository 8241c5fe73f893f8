#!/usr/bin/env bash
# usage: boot.sh KERNEL_DIR MODEL HELPER TOOL DYNAMIC_TOOL OUTDIR CHIP...
# Packs busybox, the USB modules, the chip model, the helper, the static tool, the dynamic one
# (the bit-bang driver's libftdi1 is over libusb over libudev, which has no static library) with
# the libraries and the loader it names, and the case table into an initramfs, boots it once
# in QEMU and leaves OUTDIR/debugcon.log: what the guest said, each chip's model log among it.
# The guest's one UART is on a null backend; the adapters are gadgets inside the guest, so no
# device of this machine is ever reached.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
kernel_dir=$1 model=$2 helper=$3 tool=$4 dynamic=$5 out=$6
shift 6
[ $# -gt 0 ] || { echo "usage: boot.sh KERNEL_DIR MODEL HELPER TOOL DYNAMIC_TOOL OUTDIR CHIP..." >&2; exit 2; }

die() { echo "adapter boot: $*" >&2; exit 1; }

[ -s "$kernel_dir/vmlinux" ] || die "no kernel in $kernel_dir: tools/fetch-guest-kernel.sh could not fetch it"
modules=$kernel_dir/usb-modules
[ -s "$modules/load-order.txt" ] || die "no USB modules in $modules: tests/adapters/fetch-usb-modules.sh could not fetch them"
[ -x /bin/busybox ] || die "no /bin/busybox: install busybox-static"
for program in "$model" "$helper" "$tool" /bin/busybox; do
    # The initramfs has no libraries, so everything in it must be static.
    file=$(readlink -f "$program")
    if readelf -l "$file" | grep -q 'INTERP'; then die "$program is not linked static"; fi
done

mkdir -p "$out"
root="$out/root"
rm -rf "$root" "$out/debugcon.log"
mkdir -p "$root/bin" "$root/modules"
cp /bin/busybox "$root/bin/busybox"
cp "$model" "$root/bin/adapter-model"
cp "$helper" "$root/bin/guest-helper"
cp "$tool" "$root/kavril"
cp "$dynamic" "$root/kavril-dynamic"
# Each library at the path the loader looks for it, and the loader itself.
for library in $(ldd "$dynamic" | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) .*/\1/p'); do
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
done
[ -n "$(ls "$root"/lib*/ld-linux* 2>/dev/null)" ] || die "ldd named no loader for $dynamic"
cp "$modules"/*.ko "$modules/load-order.txt" "$root/modules/"
cp "$here/init.sh" "$root/init"
cp "$here/cases.txt" "$root/cases.txt"
printf '%s\n' "$@" >"$root/chips.txt"
chmod 755 "$root/init" "$root/kavril" "$root/kavril-dynamic" "$root/bin/adapter-model" "$root/bin/guest-helper"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$out/initramfs.cpio"

# quiet and no console=: the kernel never writes to the UART. panic=-1 with -no-reboot ends
# QEMU if /init dies; timeout only guards against a hang.
timeout 300 qemu-system-x86_64 -accel tcg -m 384 -nodefaults -no-reboot \
    -display none -monitor none \
    -kernel "$kernel_dir/vmlinux" -initrd "$out/initramfs.cpio" \
    -append "quiet panic=-1 8250.nr_uarts=1" \
    -chardev null,id=ser -serial chardev:ser \
    -chardev file,id=dbg,path="$out/debugcon.log" -device isa-debugcon,iobase=0xe9,chardev=dbg \
    </dev/null || die "QEMU failed or hung (exit $?)"
[ -s "$out/debugcon.log" ] || die "the guest said nothing"
grep -q '^guest done' "$out/debugcon.log" || { tail -n 20 "$out/debugcon.log" >&2; die "the guest did not finish its chips"; }
