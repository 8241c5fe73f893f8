#!/usr/bin/env bash
# Prints every figure in one table: instructions per setcom against the bare port calls
# (callgrind, both in this run), setcom calls per second on the host, the DLL's and the panel's
# sizes and imports, and the rows of the scripts beside it: the panel's figures under Wine
# (panel_bench.sh, given the panel's path) and the native build's line changes and call times
# (native_bench.sh on the supervisor, guest_bench.sh in QEMU; given the host build folder), the
# USB serial adapters' line changes and transfers (adapters_bench.sh, the same), an FTDI
# adapter's transfers and times per word, one setcom call each against a port held open
# (usb_guest_bench.sh, the same), and
# kavril serve's (server_bench.py, given the host build's bin folder); and the sizes of the
# board builds' tools.
# Usage: bench.sh SETCOM_BENCH CALL_RATE KAVRIL.dll test_KAVRIL.exe KAVRIL.dll(x64)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bench=$1
rate=$2
dll=$3
panel=$4
dll64=$5
calls=2000
rate_calls=1000000

row() { printf '%-44s %-28s %-12s %s\n' "$1" "$2" "$3" "$4"; }

# yes or no when the value's leading number can be held against a goal such as "<= 1.02".
meets() {
    awk -v v="$1" -v g="$2" 'BEGIN {
        if (g !~ /^(<=|>=|<|>) *[0-9.]+/ || v !~ /^[0-9.]+/) { print "-"; exit }
        op = g; sub(/ *[0-9.].*$/, "", op)
        limit = g; sub(/^[<>=]+ */, "", limit); limit += 0; x = v + 0
        ok = (op == "<=" && x <= limit) || (op == ">=" && x >= limit) ||
             (op == "<" && x < limit) || (op == ">" && x > limit)
        print ok ? "yes" : "no"
    }'
}

figure() { row "$1" "$2" "$3" "$(meets "$2" "$3")"; }

instructions() {  # instructions spent inside function $1 over $calls calls
    out=$(mktemp)
    valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect="$1" \
        "$bench" "$2" "$calls" >/dev/null 2>&1
    callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'
    rm -f "$out"
}

# The DLLs a PE file imports, a tab, and yes when every one is part of Windows.
imports() {
    /usr/bin/python3 - "$1" <<'PY'
import sys, pefile
system = {"kernel32.dll", "user32.dll", "gdi32.dll", "comctl32.dll", "comdlg32.dll",
          "advapi32.dll", "shell32.dll", "ole32.dll", "oleaut32.dll", "uxtheme.dll",
          "version.dll", "shlwapi.dll", "msvcrt.dll", "ntdll.dll"}
pe = pefile.PE(sys.argv[1])
names = [e.dll.decode() for e in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
ok = all(n.lower() in system or n.lower().startswith("api-ms-win-") for n in names)
print(" ".join(names) + "\t" + ("yes" if ok else "no"))
PY
}

binary() {  # size and imports of the PE file $1 named $2, size goal $3 bytes
    if [ ! -f "$1" ]; then
        row "$2 size (bytes)" "not built" "<= $3" "-"
        return
    fi
    size=$(stat -c %s "$1")
    figure "$2 size (bytes)" "$size" "<= $3"
    listed=$(imports "$1")
    row "$2 imports" "${listed%%$'\t'*}" "system only" "${listed##*$'\t'}"
}

through_setcom=$(instructions RunSetcom setcom)
bare=$(instructions RunBare bare)
per_call=$(awk -v s="$through_setcom" -v n="$calls" 'BEGIN { printf "%.1f", s / n }')
per_bare=$(awk -v b="$bare" -v n="$calls" 'BEGIN { printf "%.1f", b / n }')
ratio=$(awk -v s="$through_setcom" -v b="$bare" 'BEGIN { printf "%.4f", s / b }')
per_second=$("$rate" "$rate_calls")

row "figure" "value" "goal" "met"
figure "instructions per setcom (count 8)" "$per_call" "-"
figure "instructions per bare call sequence" "$per_bare" "-"
figure "ratio setcom / bare" "$ratio" "<= 1.02"
figure "setcom calls per second, host (count 8)" "$per_second" "-"
binary "$dll" "KAVRIL.dll" 16384
binary "$dll64" "KAVRIL.dll (x64)" 16384
binary "$panel" "test_KAVRIL.exe" 49152
# The board builds' tools, as the linux-arm64 and linux-armhf presets leave them.
for arch in arm64 armhf; do
    tool="$here/../build/linux-$arch/bin/kavril"
    if [ -f "$tool" ]; then
        figure "kavril size, linux-$arch (bytes)" "$(stat -c %s "$tool")" "-"
    else
        row "kavril size, linux-$arch (bytes)" "not built" "-" "-"
    fi
done

# Scripts that print their own rows "figure<TAB>value<TAB>goal", each given what it measures.
host_build=$(cd "$(dirname "$bench")/.." && pwd)
rows_of() {  # NAME SCRIPT ARG
    if [ ! -x "$here/$2" ]; then
        row "$1" "no bench/$2" "-" "-"
    elif rows=$("$here/$2" "$3"); then
        while IFS=$'\t' read -r name value goal; do
            [ -n "$name" ] && figure "$name" "$value" "${goal:--}"
        done <<<"$rows"
    else
        row "$1" "failed" "-" "no"
    fi
}
rows_of "panel figures under Wine" panel_bench.sh "$panel"
rows_of "native build on the supervisor" native_bench.sh "$host_build"
rows_of "native build on QEMU's 16550" guest_bench.sh "$host_build"
rows_of "USB serial adapters in QEMU" adapters_bench.sh "$host_build"
rows_of "FTDI adapter on QEMU's UHCI" usb_guest_bench.sh "$host_build"
rows_of "kavril serve on loopback" server_bench.py "$host_build/bin"
rows_of "MQTT bridge on loopback" mqtt_bench.sh "$host_build"

# The service's sandbox as systemd scores it (0 best, 10 worst), on the unit as installed.
unit_dir=$(mktemp -d)
sed "s|@KAVRIL_BINDIR@|/usr/bin|" "$here/../packaging/linux/kavril-serve.service.in" \
    >"$unit_dir/kavril-serve.service"
exposure=$(systemd-analyze security --offline=true "$unit_dir/kavril-serve.service" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
rm -r "$unit_dir"
figure "kavril-serve.service exposure" "${exposure:-not measured}" "<= 2.5"
