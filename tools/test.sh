#!/usr/bin/env bash
# Installs what is missing, builds every preset and runs every test.
set -eu
cd "$(dirname "$0")/.."

tools/install-deps.sh --arm
# host first: the board builds' tests run on its line supervisor.
presets="host host-sanitize windows windows64 linux-arm64 linux-armhf"
jobs=$(nproc)
started=$SECONDS
# Where the time goes, for whoever keeps the whole run inside its budget.
took() { echo "test.sh: $1 took $((SECONDS - $2)) s" >&2; }

for preset in $presets; do
    at=$SECONDS
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    took "building $preset" "$at"
done
# The fuzzer is its own project: it needs clang.
at=$SECONDS
cmake -S fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz -j "$jobs"
took "building the fuzzer" "$at"

# The tools the tests run keep their state here, not in the home of whoever runs them.
export XDG_STATE_HOME="$PWD/build/test-state"
rm -rf "$XDG_STATE_HOME"
mkdir -p "$XDG_STATE_HOME"

status=0
for preset in $presets; do
    at=$SECONDS
    ctest --preset "$preset" -j "$jobs" || status=1
    took "testing $preset" "$at"
done
ctest --test-dir build/fuzz --output-on-failure || status=1
took "everything" "$started"
exit $status
