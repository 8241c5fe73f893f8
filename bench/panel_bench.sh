#!/usr/bin/env bash
# Prints the panel's figures under Wine, one "figure<TAB>value<TAB>goal" row each, as ratios
# measured side by side in one run: its click-to-status time against a bare program that makes
# the same setcom call, and its start-up against a bare window (bench.sh gives size and imports).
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
      "$(winpath "$panel")" "$(winpath "$bin/bare_panel.exe")" "$(winpath "$bin/bare_window.exe")" | tr -d '\r')
value() { awk -F'\t' -v k="bench $1" '$1 == k {print $2}' <<<"$out"; }

printf 'panel click to status text (ms)\t%s\t\n' "$(value panel_click_ms)"
printf 'bare panel click to status text (ms)\t%s\t\n' "$(value bare_click_ms)"
printf 'panel click / bare panel click\t%s\t<= 1.1\n' "$(value click_ratio)"
printf 'panel BM_CLICK / bare panel BM_CLICK\t%s\t<= 1.1\n' "$(value message_click_ratio)"
printf 'panel start to window shown (ms)\t%s\t\n' "$(value panel_start_ms)"
printf 'bare window start to window shown (ms)\t%s\t\n' "$(value bare_start_ms)"
printf 'panel start / bare window start\t%s\t<= 1.1\n' "$(value start_ratio)"
