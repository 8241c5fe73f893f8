#!/bin/busybox sh
# /init of the guest: runs every row of /cases.txt once, in order, each behind its case
# mark, then powers off. Everything it says goes to the debug console, never the 16550.
/bin/busybox mkdir -p /proc /sys /dev /tmp
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s /bin
export PATH=/bin
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp

port=/dev/ttyS0

run_cases() {
    echo "guest up: $(uname -r), ports:" /dev/ttyS*
    i=0
    while read -r kind name registers bits value; do
        case "$kind" in '' | '#'*) continue ;; esac
        i=$((i + 1))
        width=""
        [ "$bits" = - ] || width="-n $bits"
        : >/tmp/err
        mark case $i
        case "$kind" in
        first | word) out=$(/kavril -p $port $width $value </dev/null 2>/tmp/err) ;;
        refused) out=$(mark hold $port /kavril -p $port $width $value </dev/null 2>/tmp/err) ;;
        stty) out=$(stty -F $port -a </dev/null 2>/tmp/err) ;;
        speed0) out=$(stty -F $port 0 </dev/null 2>/tmp/err; /kavril -p $port $width $value </dev/null 2>>/tmp/err) ;;
        *) out="unknown kind $kind" ;;
        esac
        rc=$?
        echo "case $i $name rc=$rc"
        echo "$out" | sed "s/^/out $i /"
        sed "s/^/err $i /" /tmp/err
    done </cases.txt
    echo "guest done $i"
}

run_cases 2>&1 | mark pipe
poweroff -f
