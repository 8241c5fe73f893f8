#!/usr/bin/env bash
# usage: boot.sh KERNEL_DIR HELPER TIMER TOOL OUTDIR [QEMU_OPTION...]
# Packs busybox, the kernel's own USB modules, the helper, the word timer, the tool and the case
# table into an initramfs, boots it once in QEMU with an FTDI adapter (usb-serial) behind a UHCI
# controller, and leaves OUTDIR/debugcon.log (what the guest said) and OUTDIR/trace.log (every
# control transfer the adapter got, and the case marks). The adapter's far side and the
# guest's one UART are null backends: no device of this machine is reached. QEMU_OPTIONs go to
# QEMU as they are (the bench adds -icount shift=0).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 5 ] || { echo "usage: boot.sh KERNEL_DIR HELPER TIMER TOOL OUTDIR [QEMU_OPTION...]" >&2; exit 2; }
kernel_dir=$1 helper=$2 timer=$3 tool=$4 out=$5
shift 5

die() { echo "usb guest boot: $*" >&2; exit 1; }

[ -s "$kernel_dir/vmlinux" ] || die "no kernel in $kernel_dir: tools/fetch-guest-kernel.sh could not fetch it"
modules=$kernel_dir/usb-serial-modules
[ -s "$modules/release" ] || die "no USB modules in $modules: tests/usb-guest/fetch-modules.sh could not fetch them"
[ -x /bin/busybox ] || die "no /bin/busybox: install busybox-static"
for program in "$helper" "$timer" "$tool" /bin/busybox; do
    # The initramfs has no libraries, so everything in it must be static.
    file=$(readlink -f "$program")
    if readelf -l "$file" | grep -q 'INTERP'; then die "$program is not linked static"; fi
done

mkdir -p "$out"
root="$out/root"
rm -rf "$root" "$out/debugcon.log" "$out/trace.log"
mkdir -p "$root/bin"
cp /bin/busybox "$root/bin/busybox"
cp "$helper" "$root/bin/usb-helper"
cp "$timer" "$root/bin/word-timer"
cp "$tool" "$root/kavril"
cp -a "$modules/lib" "$root/lib"
cp "$here/init.sh" "$root/init"
cp "$here/cases.txt" "$root/cases.txt"
chmod 755 "$root/init" "$root/kavril" "$root/bin/usb-helper" "$root/bin/word-timer"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$out/initramfs.cpio"

# quiet and no console=: the kernel never writes to the UART that carries the marks.
# UHCI, not xHCI: its transfers take frame time, as on a real bus. always-plugged: the null
# backend never says it is open, and the adapter would stay unplugged. panic=-1 with
# -no-reboot ends QEMU if /init dies; timeout only guards against a hang.
timeout 300 qemu-system-x86_64 -accel tcg "$@" -m 256 -nodefaults -no-reboot \
    -display none -monitor none \
    -kernel "$kernel_dir/vmlinux" -initrd "$out/initramfs.cpio" \
    -append "quiet panic=-1 8250.nr_uarts=1" \
    -chardev null,id=ser -serial chardev:ser \
    -device piix3-usb-uhci,id=uhci \
    -chardev null,id=adapter -device usb-serial,bus=uhci.0,chardev=adapter,always-plugged=on \
    -chardev file,id=dbg,path="$out/debugcon.log" -device isa-debugcon,iobase=0xe9,chardev=dbg \
    -trace 'usb_serial_*' -trace serial_write,file="$out/trace.log" </dev/null ||
    die "QEMU failed or hung (exit $?)"
[ -s "$out/debugcon.log" ] || die "the guest said nothing"
grep -q '^guest done' "$out/debugcon.log" || { tail -n 20 "$out/debugcon.log" >&2; die "the guest did not finish its cases"; }
