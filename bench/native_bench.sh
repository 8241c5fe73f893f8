#!/usr/bin/env bash
# The native build's figures on a pty whose lines the line supervisor plays, inside
# tools/private-dev: line changes per 8-bit word, and what a setcom call costs against the bare
# system calls it makes (bench/bare_lines.c), both timed in one supervisor session, alternating.
# Prints rows "figure<TAB>value<TAB>goal". Usage: bench/native_bench.sh BUILD_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:?usage: native_bench.sh BUILD_DIR}" && pwd)/bin
calls=2000
runs=7

for program in kavril kavril-supervise native_setcom_loop bare_lines; do
    if [ ! -x "$bin/$program" ]; then
        echo "native_bench: $bin/$program is not built" >&2
        exit 1
    fi
done
# On one CPU, the supervisor and the program hand over without migrating: steadier figures.
cpu=$(($(nproc) - 1))
supervise() {
    taskset -c "$cpu" "$here/../tools/private-dev" -- \
        "$bin/kavril-supervise" --port KAVRIL_PORT "$@"
}

# The most any 8-bit word takes, each word starting from the lines the one before it left: the
# changes the library makes itself, at most 18 (a wire adds the kernel's raise at open: the
# guest's figure, at most 19).
most_changes=18
words=()
for ((w = 0; w < 256; ++w)); do words+=("$bin/kavril" "$w" \;); done
unset 'words[${#words[@]}-1]'
changes=$(supervise --summary -- "${words[@]}" 2>&1 >/dev/null |
          awk '/^KAVRIL_PORT: calls/ && $5 > most { most = $5 } END { print most }')
if [ "${changes:-0}" -gt "$most_changes" ]; then
    echo "native_bench: $changes line changes for an 8-bit word, more than $most_changes" >&2
    exit 1
fi

# setcom and bare in turns, so that both see the machine alike, after a word that leaves the
# lines as each of their calls finds them and a pair that warms up and is not counted.
args=("$bin/kavril" 0xA5 \;)
for ((i = 0; i <= runs; ++i)); do
    args+=("$bin/native_setcom_loop" "$calls" \; "$bin/bare_lines" "$calls" \;)
done
unset 'args[${#args[@]}-1]'
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
if ! supervise --summary -- "${args[@]}" >"$out" 2>"$err"; then
    cat "$err" >&2
    exit 1
fi

# The same system calls on both sides, or the comparison means nothing.
counts=$(awk '/^KAVRIL_PORT: calls/ && ++n > 1 { print $3, $5, $7, $9 }' "$err" | sort -u | wc -l)
if [ "$counts" != 1 ]; then
    echo "native_bench: setcom and bare_lines made different modem calls" >&2
    exit 1
fi

median() {
    sort -g | awk '{ v[NR] = $1 }
                   END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
figures=$(awk '/^us_per_call/ { v[++n] = $2 }
               END { for (i = 3; i < n; i += 2) print v[i], v[i + 1] }' "$out")
setcom=$(awk '{ print $1 }' <<<"$figures" | median)
bare=$(awk '{ print $2 }' <<<"$figures" | median)
# Each pair ran side by side in time, so their ratios drift least.
ratio=$(awk '{ printf "%.3f\n", $1 / $2 }' <<<"$figures" | median)

printf '%s\t%s\t%s\n' \
    "line changes per 8-bit word, supervisor" "$changes" "<= $most_changes" \
    "us per setcom, supervisor" "$setcom" "-" \
    "us per bare call sequence, supervisor" "$bare" "-" \
    "ratio setcom / bare, supervisor" "$ratio" "<= 1.05"
