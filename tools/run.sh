#!/usr/bin/env bash
# Builds the host library and shifts 0xA5 (or the word given) into a simulated board.
set -eu
cd "$(dirname "$0")/.."

cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)" >/dev/null
build/host/bin/kavril_demo "$@"
