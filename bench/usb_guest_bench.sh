#!/usr/bin/env bash
# usage: bench/usb_guest_bench.sh [BUILD_DIR]   (default build/host)
# Boots the USB serial guest once (tests/usb-guest: QEMU's FTDI adapter behind UHCI, under
# Linux's own ftdi_sio) with -icount shift=0, so that the guest's clock counts instructions and
# frame times alike, and prints figure<TAB>value<TAB>goal: the USB control transfers one 8-bit
# setcom call costs and one word on a held-open port, and the guest time per word held open
# against one setcom call per word, all from that one boot. Builds what it runs first.
set -eu
cd "$(dirname "$0")/.."

build=${1:-build/host}
bin=$build/bin
kernel=${GUEST_KERNEL_DIR:-build/guest-kernel}
run=$build/bench-usb-guest

cmake --build "$build" -j2 --target usb_guest_helper usb_word_timer usb_check kavril_static >/dev/null ||
    { echo "usb_guest_bench: cannot build the USB guest's programs in $build" >&2; exit 1; }
tools/fetch-guest-kernel.sh "$kernel"
tests/usb-guest/fetch-modules.sh "$kernel"

start=$(date +%s%N)
tools/private-dev -- tests/usb-guest/boot.sh "$kernel" "$bin/usb_guest_helper" "$bin/usb_word_timer" \
    "$bin/kavril-static" "$run" -icount shift=0 >&2
end=$(date +%s%N)

"$bin/usb_check" figures tests/usb-guest/cases.txt "$run/debugcon.log" "$run/trace.log"
tenths=$(((end - start) / 100000000))
printf 'QEMU boot of the USB serial guest with -icount shift=0, s\t%d.%d\t-\n' $((tenths / 10)) $((tenths % 10))
