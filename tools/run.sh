#!/usr/bin/env bash
# Installs what the host build needs, builds the tool without its tests (build/tool) and shifts
# 0xA5 (or the arguments given) into a simulated board.
set -eu
cd "$(dirname "$0")/.."

tools/install-deps.sh --host
cmake -S . -B build/tool -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build/tool -j "$(nproc)" --target kavril kavril_sim_tool >/dev/null
if [ $# -eq 0 ]; then set -- 0xA5; fi
build/tool/bin/kavril --simulate "$@"
