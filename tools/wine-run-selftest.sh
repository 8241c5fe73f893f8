#!/bin/bash
# Checks tools/wine-run: private /dev, exactly the requested COM ports, no hangs.
# usage: tools/wine-run-selftest.sh [--arch win32|win64] [SCRATCH_DIR]
# The probe is built for the arch (win32 unless told) and the runner picks it from its header.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
runner=$here/wine-run
arch=win32
if [ "${1:-}" = --arch ]; then
  arch=$2
  shift 2
fi
case "$arch" in
  win32) cxx=i686-w64-mingw32-g++ other=win64 prefix_name=prefix ;;
  win64) cxx=x86_64-w64-mingw32-g++ other=win32 prefix_name=prefix-win64 ;;
  *) echo "bad arch $arch" >&2; exit 2 ;;
esac
if [ $# -gt 0 ]; then
  scratch=$1
else
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
fi
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)
prefix=$scratch/$prefix_name
passed=0
failed=0

check() {
  local what=$1; shift
  if "$@"; then
    passed=$((passed + 1)); echo "ok   $what"
  else
    failed=$((failed + 1)); echo "FAIL $what"
  fi
}

cat >"$scratch/probe.cpp" <<'EOF'
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void poke(HANDLE h, int n)
{
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    BOOL get = GetCommState(h, &dcb);
    dcb.BaudRate = CBR_9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    BOOL set = SetCommState(h, &dcb);
    int esc = 0;
    const DWORD fns[] = { SETDTR, CLRDTR, SETRTS, CLRRTS, SETBREAK, CLRBREAK };
    for (DWORD f : fns)
        esc += EscapeCommFunction(h, f) ? 1 : 0;
    // More than a pty buffer holds: only a drained master lets this finish.
    static char buf[200000];
    DWORD wrote = 0;
    BOOL wr = WriteFile(h, buf, sizeof buf, &wrote, NULL);
    printf("comm COM%d get=%d set=%d esc=%d write=%d wrote=%lu\n",
           n, get, set, esc, wr, (unsigned long)wrote);
}

static void registry(const char *mode)
{
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\WineRunSelftest", 0, NULL, 0,
                        KEY_ALL_ACCESS, NULL, &key, NULL) != ERROR_SUCCESS)
        return;
    DWORD v = 0, size = sizeof v;
    if (!strcmp(mode, "setreg")) {
        v = GetTickCount() | 1;
        RegSetValueExA(key, "stamp", 0, REG_DWORD, (BYTE *)&v, sizeof v);
    } else {
        RegQueryValueExA(key, "stamp", NULL, NULL, (BYTE *)&v, &size);
    }
    printf("reg %lu\n", (unsigned long)v);
    RegCloseKey(key);
}

int main(int argc, char **argv)
{
    _setmode(_fileno(stdout), _O_BINARY);  // plain \n, easier to compare
    if (argc > 2 && strstr(argv[2], "reg")) {
        registry(argv[2]);
        return 0;
    }
    if (argc > 2 && !strcmp(argv[2], "sleep")) {
        printf("sleeping\n");
        fflush(stdout);
        Sleep(60000);
        return 0;
    }
    int last = argc > 2 ? atoi(argv[2]) : 12;
    char cwd[MAX_PATH];
    GetCurrentDirectoryA(sizeof cwd, cwd);
    printf("cwd %s\n", cwd);
    const char *ptys = getenv("WINE_RUN_PTYS");
    printf("ptys %s\n", ptys ? ptys : "");
    for (int n = 1; n <= last; ++n) {
        char name[32];
        sprintf(name, "\\\\.\\COM%d", n);
        HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL,
                               OPEN_EXISTING, 0, NULL);
        if (h == INVALID_HANDLE_VALUE)
            continue;
        printf("open COM%d\n", n);
        poke(h, n);
        CloseHandle(h);
    }
    fflush(stdout);
    return argc > 1 ? atoi(argv[1]) : 0;
}
EOF
"$cxx" -static -s -O2 -o "$scratch/probe.exe" "$scratch/probe.cpp"

# The namespace first: nothing Wine could turn into a port may be visible.
ls_dev=$("$runner" --prefix "$prefix" --selftest-ls-dev)
echo "$ls_dev"
check "private /dev has no serial devices" \
  bash -c '! grep -Eq "(^| )(ttyS|ttyUSB|ttyACM|lp)[0-9]" <<<"$1"' _ "$ls_dev"
check "private /dev/pts is a fresh instance" grep -qx "/dev/pts: ptmx" <<<"$ls_dev"
check "no /dev/tty inside" bash -c '! grep -Eq "^/dev: (.* )?tty( |$)" <<<"$1"' _ "$ls_dev"
check "/proc shows only the namespace's init and the runner" grep -qx "/proc: 1 2" <<<"$ls_dev"
check "host /dev untouched" test -e /dev/null -a -d /dev/pts

# The first run may create the prefix; later ones reuse it.
probe() { timeout 300 "$runner" --prefix "$prefix" --cwd "$scratch" "$@"; }

start=$(date +%s%N)
rc=0; out=$(probe --pty COM1 --pty COM10 "$scratch/probe.exe" 7) || rc=$?
echo "$out"
echo "first run: $(( ($(date +%s%N) - start) / 1000000 )) ms"
opened=$(grep '^open ' <<<"$out" | tr '\n' ' ' || true)
check "exactly COM1 and COM10 open" test "$opened" = "open COM1 open COM10 "
check "exit status passed through" test "$rc" = 7
check "comm calls return on COM1" grep -q '^comm COM1 .* wrote=200000$' <<<"$out"
check "comm calls return on COM10" grep -q '^comm COM10 .* wrote=200000$' <<<"$out"
check "WINE_RUN_PTYS lists both" \
  grep -Eq '^ptys COM1=/dev/pts/[0-9]+ COM10=/dev/pts/[0-9]+$' <<<"$out"
check "--cwd honoured" grep -qix "cwd Z:${scratch//\//\\\\}" <<<"$out"
check "nothing but the program on stdout" \
  bash -c '! grep -Ev "^(cwd|ptys|open|comm) " <<<"$1"' _ "$out"
check "no COM links left in the prefix" \
  bash -c '! ls "$1/dosdevices" | grep -qi "^com"' _ "$prefix"

check "the prefix is $arch, as the probe's header says" grep -qx "#arch=$arch" "$prefix/system.reg"

# A prefix holds one arch: one of the other arch is refused, not run in or rebuilt.
other_prefix=$scratch/prefix-made-$other
mkdir -p "$other_prefix"
printf 'WINE REGISTRY Version 2\n;; All keys relative to REGISTRY\\Machine\n\n#arch=%s\n' \
  "$other" >"$other_prefix/system.reg"
cp "$other_prefix/system.reg" "$scratch/other.reg"
rc=0; err=$(timeout 60 "$runner" --prefix "$other_prefix" "$scratch/probe.exe" 2>&1) || rc=$?
check "a $other prefix refuses the $arch probe" test "$rc" = 125
check "and says why" grep -q "is a $other prefix; a $arch program needs another --prefix" <<<"$err"
check "and is left as it was" cmp -s "$other_prefix/system.reg" "$scratch/other.reg"

start=$(date +%s%N)
rc=0; out=$(probe "$scratch/probe.exe") || rc=$?
echo "warm run: $(( ($(date +%s%N) - start) / 1000000 )) ms"
check "no --pty means no COM port" bash -c '! grep -q "^open " <<<"$1"' _ "$out"
check "exit status 0" test "$rc" = 0

rc=0; out=$(probe --pty COM12 -- "$scratch/probe.exe" 0) || rc=$?
check "a single other port moves nothing" test "$(grep '^open ' <<<"$out")" = "open COM12"

rc=0; out=$(probe --pty COM256 "$scratch/probe.exe" 0 256) || rc=$?
check "COM256 works too" test "$(grep '^open ' <<<"$out")" = "open COM256"

probe "$scratch/probe.exe" 0 setreg >"$scratch/reg.1"
probe "$scratch/probe.exe" 0 getreg >"$scratch/reg.2"
check "registry survives between runs" \
  bash -c 'grep -q "^reg [1-9]" "$1" && cmp -s "$1" "$2"' _ "$scratch/reg.1" "$scratch/reg.2"

# Parallel runs on one prefix queue on the lock instead of colliding.
rm -f "$scratch"/par.*
pids=()
for i in 1 2 3; do
  probe --pty COM$((i + 1)) "$scratch/probe.exe" "$i" >"$scratch/par.$i" 2>&1 &
  pids[i]=$!
done
ok=1
for i in 1 2 3; do
  rc=0; wait "${pids[i]}" || rc=$?
  [ "$rc" = "$i" ] || ok=0
  [ "$(grep '^open ' "$scratch/par.$i")" = "open COM$((i + 1))" ] || ok=0
done
check "parallel runs each see only their port" test "$ok" = 1

# A stopped runner takes the program with it.
tag="$(basename "$scratch").probe\.exe 0 sleep"
for sig in TERM KILL; do
  "$runner" --prefix "$prefix" --pty COM1 "$scratch/probe.exe" 0 sleep >"$scratch/sleep.out" &
  pid=$!
  for _ in $(seq 150); do grep -q sleeping "$scratch/sleep.out" && break; sleep 0.1; done
  kill -s "$sig" "$pid"
  rc=0; { wait "$pid"; } 2>/dev/null || rc=$?
  [ "$sig" = KILL ] || check "SIG$sig gives status 143" test "$rc" = 143
  for _ in $(seq 50); do pgrep -f "$tag" >/dev/null || break; sleep 0.1; done
  check "SIG$sig on the runner ends the program" bash -c '! pgrep -f "$1" >/dev/null' _ "$tag"
done
rc=0; out=$(probe --pty COM2 "$scratch/probe.exe" 0 3) || rc=$?
check "prefix fine after a killed run" test "$(grep '^open ' <<<"$out")" = "open COM2"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
