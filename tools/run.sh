#!/usr/bin/env bash
# Builds the host tool and shifts 0xA5 (or the arguments given) into a simulated board.
set -eu
cd "$(dirname "$0")/.."

cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)" --target kavril kavril_sim_tool >/dev/null
if [ $# -eq 0 ]; then set -- 0xA5; fi
build/host/bin/kavril --simulate "$@"
