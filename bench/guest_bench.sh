#!/usr/bin/env bash
# usage: bench/guest_bench.sh [BUILD_DIR]   (default build/host, built with guest_mark,
#        guest_check and kavril_static)
# Boots the guest case table once on the emulated 16550 and prints figure<TAB>value<TAB>goal.
# The Windows sequence makes 28 line changes per 8-bit word; the native one at most 19 on the
# wire, the kernel's own raise at open included, and 18 after it (guest_check figures fails
# when either is over).
set -eu
cd "$(dirname "$0")/.."

build=${1:-build/host}
bin=$build/bin
kernel=${GUEST_KERNEL_DIR:-build/guest-kernel}
run=$build/bench-guest

for program in guest_mark guest_check kavril-static; do
    [ -x "$bin/$program" ] || { echo "guest_bench: no $bin/$program; build it first" >&2; exit 1; }
done
tools/fetch-guest-kernel.sh "$kernel"

start=$(date +%s%N)
tools/private-dev -- tests/guest/boot.sh "$kernel" "$bin/guest_mark" "$bin/kavril-static" "$run"
end=$(date +%s%N)

"$bin/guest_check" figures tests/guest/cases.txt "$run/debugcon.log" "$run/trace.log"
rows=$(grep -cv '^ *\(#\|$\)' tests/guest/cases.txt)
tenths=$(((end - start) / 100000000))
printf 'QEMU boot running %d guest cases, s\t%d.%d\tabout 6\n' "$rows" $((tenths / 10)) $((tenths % 10))
