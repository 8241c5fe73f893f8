#!/usr/bin/env bash
# usage: boot.sh KERNEL_DIR MARK TOOL OUTDIR
# Packs busybox, the helper, the tool and the case table into an initramfs, boots it once
# in QEMU and leaves OUTDIR/debugcon.log (what the guest said) and OUTDIR/trace.log (every
# write to the emulated 16550). The 16550's far side is a null backend: no host device.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
kernel_dir=$1 mark=$2 tool=$3 out=$4

die() { echo "guest boot: $*" >&2; exit 1; }

[ -s "$kernel_dir/vmlinux" ] || die "no kernel in $kernel_dir: tools/fetch-guest-kernel.sh could not fetch it"
[ -x /bin/busybox ] || die "no /bin/busybox: install busybox-static"
for program in "$mark" "$tool" /bin/busybox; do
    # The initramfs has no libraries, so everything in it must be static.
    file=$(readlink -f "$program")
    if readelf -l "$file" | grep -q 'INTERP'; then die "$program is not linked static"; fi
done

mkdir -p "$out"
root="$out/root"
rm -rf "$root" "$out/debugcon.log" "$out/trace.log"
mkdir -p "$root/bin"
cp /bin/busybox "$root/bin/busybox"
cp "$mark" "$root/bin/mark"
cp "$tool" "$root/kavril"
cp "$here/init.sh" "$root/init"
cp "$here/cases.txt" "$root/cases.txt"
chmod 755 "$root/init" "$root/kavril" "$root/bin/mark"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$out/initramfs.cpio"

# quiet and no console=: the kernel never writes to the 16550 it shares with the cases.
# panic=-1 with -no-reboot ends QEMU if /init dies; timeout only guards against a hang.
timeout 300 qemu-system-x86_64 -accel tcg -m 256 -nodefaults -no-reboot \
    -display none -monitor none \
    -kernel "$kernel_dir/vmlinux" -initrd "$out/initramfs.cpio" \
    -append "quiet panic=-1 8250.nr_uarts=1" \
    -chardev null,id=ser -serial chardev:ser \
    -chardev file,id=dbg,path="$out/debugcon.log" -device isa-debugcon,iobase=0xe9,chardev=dbg \
    -trace serial_write,file="$out/trace.log" </dev/null ||
    die "QEMU failed or hung (exit $?)"
[ -s "$out/debugcon.log" ] || die "the guest said nothing"
grep -q '^guest done' "$out/debugcon.log" || { tail -n 20 "$out/debugcon.log" >&2; die "the guest did not finish its cases"; }
