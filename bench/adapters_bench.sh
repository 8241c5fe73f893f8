#!/usr/bin/env bash
# usage: bench/adapters_bench.sh [BUILD_DIR]   (default build/host)
# Boots the adapter guest once (tests/adapters: each chip model under its own Linux driver)
# and prints figure<TAB>value<TAB>goal: per chip, the line changes the register sees and the
# USB transfers one 8-bit setcom call costs; on the FT232R also what a word costs through the
# bit-bang driver on a held chip (transfers, and time against the serial call's); and the
# boot's time. Builds what it runs first.
set -eu
cd "$(dirname "$0")/.."

build=${1:-build/host}
bin=$build/bin
kernel=${GUEST_KERNEL_DIR:-build/guest-kernel}
run=$build/bench-adapters
chips="ch341 ch340-nobreak cp2102 pl2303 ft232r ft232am"

cmake --build "$build" -j2 --target adapter_model adapter_guest_helper adapter_check kavril_static kavril \
    >/dev/null ||
    { echo "adapters_bench: cannot build the adapter guest's programs in $build" >&2; exit 1; }
tools/fetch-guest-kernel.sh "$kernel"
tests/adapters/fetch-usb-modules.sh "$kernel"

start=$(date +%s%N)
tools/private-dev -- tests/adapters/boot.sh "$kernel" "$bin/adapter-model" "$bin/adapter_guest_helper" \
    "$bin/kavril-static" "$bin/kavril" "$run" $chips >&2
end=$(date +%s%N)

"$bin/adapter_check" figures tests/adapters/cases.txt "$run/debugcon.log" $chips
tenths=$(((end - start) / 100000000))
printf 'QEMU boot running %d chips, s\t%d.%d\t<= 60\n' "$(echo $chips | wc -w)" $((tenths / 10)) $((tenths % 10))
