#!/usr/bin/env bash
# Prints the panel's figures under Wine, one "figure<TAB>value<TAB>goal" row each: the click-to-status
# time beyond the port calls and its start-up against a bare window (bench.sh gives size and imports).
# Usage: panel_bench.sh BUILD_WINDOWS_DIR (or the path of its bin/test_KAVRIL.exe)
set -eu
build=$(realpath "$1")
if [ -f "$build" ]; then build=$(dirname "$(dirname "$build")"); fi
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bin
panel=$bin/test_KAVRIL.exe

[ -f "$panel" ] || { echo "test_KAVRIL.exe not built: run cmake --build --preset windows first"; exit 1; }

work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$work/display")

winpath() { printf 'Z:%s' "${1//\//\\}"; }
out=$("$here/../tools/wine-run" --prefix "$build/wineprefix-panel" --pty COM1 -- "$bin/panel_driver.exe" bench \
      "$(winpath "$panel")" "$(winpath "$bin/KAVRIL.dll")" "$(winpath "$bin/bare_window.exe")" | tr -d '\r')
value() { awk -F'\t' -v k="bench $1" '$1 == k {print $2}' <<<"$out"; }

printf 'setcom under Wine, pty COM1 (ms)\t%s\t\n' "$(value setcom_ms)"
printf 'panel click to status text beyond the port calls (ms)\t%s\t<= 2\n' "$(value click_to_status_beyond_port_ms)"
printf 'panel BM_CLICK to status text beyond the port calls (ms)\t%s\t<= 2\n' "$(value message_click_beyond_port_ms)"
printf 'panel start to window shown (ms)\t%s\t\n' "$(value panel_start_ms)"
printf 'bare window start to window shown (ms)\t%s\t\n' "$(value bare_start_ms)"
printf 'panel start / bare window start\t%s\t<= 1.1\n' "$(value start_ratio)"
