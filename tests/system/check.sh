#!/bin/sh
# usage: check.sh NAME KNOWN RUN
# One check of the guest's report (RUN/report.log, tests/system/guest/run.sh): passes when the
# guest's check passed. KNOWN, a fault's number in checks.txt, turns it round: passes while the
# check still fails that way (it says "symptom: ..."), fails once it passes, so that the row
# gets unmarked, and fails when it fails some other way.
set -eu
name=$1 known=$2 report=$3/report.log
[ ! -e "$3/skipped" ] || { cat "$3/skipped"; exit 77; }
[ -s "$report" ] || { echo "no report: the guest did not run"; exit 1; }
tr -d '\r' <"$report" | sed -n "s/^out $name //p"
result=$(tr -d '\r' <"$report" | sed -n "s/^check $name \([a-z]*\)$/\1/p")
case "$known:$result" in
-:pass) exit 0 ;;
-:fail) echo "check $name failed"; exit 1 ;;
*:fail)
    if tr -d '\r' <"$report" | grep -q "^out $name symptom: "; then
        echo "check $name fails as known fault $known makes it: still to be fixed"
        exit 0
    fi
    echo "check $name failed, and not as known fault $known makes it"
    exit 1
    ;;
*:pass) echo "check $name passes: known fault $known is fixed, unmark it in checks.txt"; exit 1 ;;
*) echo "the guest never got to check $name"; exit 1 ;;
esac
