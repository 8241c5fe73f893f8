#!/usr/bin/env bash
# One scenario of the panel under Wine, on an X display of its own.
# usage: panel_ui_test.sh SCENARIO DRIVER.exe BIN_DIR DECOY_DIR NO_ENTRY_DIR WORK_DIR WINEPREFIX [PNG]
#   BIN_DIR holds test_KAVRIL.exe and KAVRIL.dll, DECOY_DIR a planted KAVRIL.dll,
#   NO_ENTRY_DIR a KAVRIL.dll without setcom.
set -eu
scenario=$1 driver=$2 bin=$3 decoy=$4 noentry=$5 work=$6 prefix=$7 png=${8:-}
here=$(cd "$(dirname "$0")" && pwd)
runner=$here/../../tools/wine-run
panel=$bin/test_KAVRIL.exe

rm -rf "$work"
mkdir -p "$work"

if [ "$scenario" = imports ]; then
  # Only system DLLs: the panel binds KAVRIL.dll at run time, never at link time.
  dlls=$(i686-w64-mingw32-objdump -p "$panel" | awk '/DLL Name:/ {print toupper($3)}' | sort | tr '\n' ' ')
  echo "imports: $dlls"
  for d in $dlls; do
    case "$d" in KERNEL32.DLL|USER32.DLL|GDI32.DLL|COMCTL32.DLL|MSVCRT.DLL) ;;
      *) echo "unexpected import $d"; echo "0 passed, 1 failed"; exit 1 ;;
    esac
  done
  echo "1 passed, 0 failed"
  exit 0
fi

winpath() { local p; p=$(realpath -ms "$1"); printf 'Z:%s' "${p//\//\\}"; }

# -displayfd: the server picks a free display number itself and tells us once it is ready.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$work/xvfb.log"; exit 1; }
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not come up"; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")

run() { "$runner" --prefix "$prefix" "$@"; }

case "$scenario" in
  window)
    run --pty COM1 -- "$driver" window "$(winpath "$panel")" "$(winpath "$work/panel.bmp")"
    /usr/bin/python3 "$here/bmp_to_png.py" "$work/panel.bmp" "$work/panel.png"
    if [ -n "$png" ]; then cp "$work/panel.png" "$png"; fi ;;
  unmapped)
    run -- "$driver" unmapped "$(winpath "$panel")" ;;
  nodll)
    mkdir -p "$work/alone"
    cp "$panel" "$work/alone/"
    run --pty COM1 --cwd "$decoy" -- "$driver" nodll "$(winpath "$work/alone/test_KAVRIL.exe")" "$(winpath "$decoy")" ;;
  noentry)
    mkdir -p "$work/alone"
    cp "$panel" "$noentry/KAVRIL.dll" "$work/alone/"
    run --pty COM1 -- "$driver" noentry "$(winpath "$work/alone/test_KAVRIL.exe")" ;;
  decoy)
    run --pty COM1 --cwd "$decoy" -- "$driver" decoy "$(winpath "$panel")" "$(winpath "$decoy")" ;;
  soak)
    run --pty COM1 -- "$driver" soak "$(winpath "$panel")" "${PANEL_SOAK_CLICKS:-5000}" ;;
  *)
    echo "unknown scenario $scenario"; exit 2 ;;
esac
