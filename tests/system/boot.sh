#!/usr/bin/env bash
# usage: boot.sh OUT
# Boots what tests/system/image.sh left in OUT, with systemd as init on Debian's kernel, until
# the guest powers off after its second boot (guest/run.sh reboots it once). The root disk is
# the cached base under snapshot=on: the guest's writes last across its reboot and go with
# QEMU. The guest's console goes to OUT/console.log, its report (ttyS1) to OUT/report.log, and
# it has no network; its adapter is a gadget inside it. KVM where a probe boot shows that it
# works, else TCG.
set -eu

out=$(cd "$1" && pwd)
[ ! -e "$out/skipped" ] || { cat "$out/skipped"; exit 77; }
image=$out/image
die() { echo "system boot: $*" >&2; exit 1; }
for file in base.img vmlinuz initrd.img; do
    [ -s "$image/$file" ] || die "no $image/$file: tests/system/image.sh did not make it"
done
[ -s "$out/payload.img" ] || die "no $out/payload.img"

# The kernel itself, under KVM, as far as the root it is not given: a few seconds where KVM
# works. A /dev/kvm does not always run it: one seen here (kvm_pvm, nested) gets no further
# than the kernel's first lines, and TCG takes over.
probe_kvm() {
    [ -c /dev/kvm ] || return 1
    rm -f "$out/probe.log"
    timeout 15 qemu-system-x86_64 -accel kvm -cpu host -m 512 -nodefaults -display none \
        -monitor none -nic none -no-reboot \
        -kernel "$image/vmlinuz" -append "console=ttyS0 panic=-1" \
        -chardev file,id=console,path="$out/probe.log" -serial chardev:console \
        </dev/null >/dev/null 2>&1 || :
    grep -q 'Kernel panic - not syncing: VFS: Unable to mount root fs' "$out/probe.log"
}

if probe_kvm; then
    accel=(-accel kvm -cpu host) limit=600
else
    accel=(-accel tcg) limit=1200
fi
echo "system boot: ${accel[1]}" >&2
echo "${accel[1]}" >"$out/accel"

rm -f "$out/console.log" "$out/report.log"
started=$SECONDS
# virtio-rng: under TCG the guest's random seed would otherwise take minutes to come.
timeout $limit qemu-system-x86_64 "${accel[@]}" -smp 2 -m 1024 -nodefaults -display none \
    -monitor none -nic none \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 panic=-1" \
    -drive file="$image/base.img",format=raw,if=virtio,snapshot=on \
    -drive file="$out/payload.img",format=raw,if=virtio,readonly=on \
    -device virtio-rng-pci \
    -chardev file,id=console,path="$out/console.log" -serial chardev:console \
    -chardev file,id=report,path="$out/report.log" -serial chardev:report \
    </dev/null || die "QEMU failed or hung (exit $?); see $out/console.log and $out/report.log"
echo "system boot: the guest ran for $((SECONDS - started)) s under ${accel[1]}" >&2
grep -q '^guest done' "$out/report.log" ||
    { tail -n 30 "$out/report.log" >&2; die "the guest did not finish; see $out/console.log"; }
