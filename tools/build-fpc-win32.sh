#!/usr/bin/env bash
# Builds an i386-win32 Free Pascal cross compiler and RTL into OUTDIR, because Debian
# packages no win32 target. Needs fp-compiler-3.2.2 and fpc-source-3.2.2; no binutils
# (win32 uses fpc's internal assembler and linker). A finished OUTDIR is left as it is.
#   tools/build-fpc-win32.sh OUTDIR
#   OUTDIR/bin/fpc-win32 -oprog.exe prog.pas
set -eu

[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)
src=/usr/share/fpcsrc/3.2.2
stamp=$out/.stamp
# A changed script means a changed build, so the stamp records the script's hash.
want="fpc 3.2.2 i386-win32 $(sha256sum <"$0" | cut -c1-16)"

[ "$(cat "$stamp" 2>/dev/null)" = "$want" ] && exit 0
exec 9>"$out/.lock"
flock 9
[ "$(cat "$stamp" 2>/dev/null)" = "$want" ] && exit 0

work=$out/scratch
log=$out/build.log
rm -rf "$work" "$out/bin" "$out/units" "$stamp"
mkdir -p "$work/obj" "$work/ppc" "$out/bin" "$out/units"
: >"$log"
run() { "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; echo "failed: $*" >&2; exit 1; }; }

echo "building i386-win32 fpc into $out"
cp -r "$src/compiler" "$src/rtl" "$work/"

# The source package lacks msgtxt.inc; the binary package ships the message file it comes from.
cd "$work/compiler"
msg=$(dpkg -L fp-compiler-3.2.2 | grep '/errore\.msg$')
run fpc -FE"$work/obj" -FU"$work/obj" utils/msg2inc.pp
run "$work/obj/msg2inc" "$msg" msg msg

run fpc -O2 -di386 -dGDB -dBROWSERLOG -Fui386 -Fusystems -Fux86 -Fii386 -Fix86 \
  -FU"$work/ppc" -o"$out/bin/ppcross386" pp.pas

# -n keeps the host's /etc/fpc.cfg (x86_64-linux paths) away from the cross compiler.
# -CX puts each routine in its own section so -XX can drop unused code from programs.
cd "$work/rtl/win32"
ppc() {
  run "$out/bin/ppcross386" -n -Twin32 -Pi386 -O2 -CX -FU"$out/units" -Fu"$out/units" \
    -Fi../inc -Fi../i386 -Fi../win -Fi../win/wininc -Fi../objpas \
    -Fi../objpas/sysutils -Fi../objpas/classes \
    -Fu../inc -Fu../i386 -Fu../win -Fu../win/wininc -Fu../objpas "$@"
}
ppc -Us -Sg system.pp
ppc ../objpas/objpas.pp
ppc ../inc/heaptrc.pp
ppc buildrtl.pp
ppc ../inc/lineinfo.pp
ppc ../inc/lnfodwrf.pp

cat >"$out/bin/fpc-win32" <<'EOF'
#!/bin/sh
# fpc for i386-win32: fpc-win32 [fpc options] -oprog.exe prog.pas
top=$(cd "$(dirname "$0")/.." && pwd)
exec "$top/bin/ppcross386" -n -Twin32 -Pi386 -Fu"$top/units" -Sgic -O2 -XX -Xs -viwn "$@"
EOF
chmod +x "$out/bin/fpc-win32"

rm -rf "$work"
echo "$want" >"$stamp"
echo "done: $out/bin/fpc-win32"
