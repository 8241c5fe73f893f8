#!/usr/bin/env bash
# Installs what is missing, builds every preset and runs every test.
set -eu
cd "$(dirname "$0")/.."

tools/install-deps.sh --arm
# host first: the board builds' tests run on its line supervisor.
presets="host host-sanitize windows windows64 linux-arm64 linux-armhf"
jobs=$(nproc)

for preset in $presets; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
done
# The fuzzer is its own project: it needs clang.
cmake -S fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz -j "$jobs"

status=0
for preset in $presets; do
    ctest --preset "$preset" -j "$jobs" || status=1
done
ctest --test-dir build/fuzz --output-on-failure || status=1
exit $status
