#!/usr/bin/env bash
# Prints the library's figures: instructions per setcom against the bare port calls, and the
# DLL's size and imports. Usage: bench.sh SETCOM_BENCH KAVRIL.dll
set -eu
bench=$1
dll=$2
calls=2000

instructions() {  # instructions spent inside function $1 over $calls calls
    out=$(mktemp)
    valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect="$1" \
        "$bench" "$2" "$calls" >/dev/null 2>&1
    total=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
    rm -f "$out"
    echo "$total"
}

through_setcom=$(instructions RunSetcom setcom)
bare=$(instructions RunBare bare)

printf '%-44s %14s %10s\n' "figure" "value" "goal"
awk -v s="$through_setcom" -v b="$bare" -v n="$calls" 'BEGIN {
    printf "%-44s %14.1f\n", "instructions per setcom (count 8)", s / n
    printf "%-44s %14.1f\n", "instructions per bare call sequence", b / n
    printf "%-44s %14.4f %10s\n", "ratio setcom / bare", s / b, "<= 1.02"
}'
if [ -f "$dll" ]; then
    size=$(stat -c %s "$dll")
    imports=$(/usr/bin/python3 -c "import pefile,sys; p=pefile.PE(sys.argv[1]); print(' '.join(e.dll.decode() for e in p.DIRECTORY_ENTRY_IMPORT))" "$dll")
    printf '%-44s %14s %10s\n' "KAVRIL.dll size (bytes)" "$size" "<= 16384"
    printf '%-44s %14s %10s\n' "KAVRIL.dll imports" "$imports" "system only"
else
    echo "KAVRIL.dll not built: run cmake --build --preset windows first"
fi
