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
testing() {
    local at=$SECONDS rc=0
    ctest --preset "$1" -j "$jobs" || rc=1
    took "testing $1" "$at"
    return $rc
}
testing host || status=1
testing host-sanitize || status=1
# The panel's tests take turns on one Wine prefix, which leaves a core idle for minutes: the
# other presets' tests run beside them, and the Windows log is printed once both are done.
windows_log=build/windows-tests.log
testing windows >"$windows_log" 2>&1 &
windows=$!
for preset in windows64 linux-arm64 linux-armhf; do
    testing "$preset" || status=1
done
ctest --test-dir build/fuzz --output-on-failure || status=1
wait "$windows" || status=1
cat "$windows_log"
took "everything" "$started"
exit $status
