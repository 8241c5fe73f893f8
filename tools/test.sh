#!/usr/bin/env bash
# Installs what is missing, builds every preset and runs every test.
set -eu
cd "$(dirname "$0")/.."

tools/install-deps.sh
presets="host host-sanitize windows"
jobs=$(nproc)

for preset in $presets; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
done

status=0
for preset in $presets; do
    ctest --preset "$preset" -j "$jobs" || status=1
done
exit $status
