#!/bin/busybox sh
# /init of the adapter guest: loads the USB modules, then for each chip in /chips.txt plugs the
# chip model in as a gadget on dummy_hcd, runs every row of /cases.txt against the tty its
# driver makes, and unplugs it. Everything it says goes to the debug console.
/bin/busybox mkdir -p /proc /sys /dev /tmp
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s /bin
export PATH=/bin
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
# A holder that refused the chip leaves its FIFO without a reader: a write to it must fail, not
# end /init.
trap '' PIPE

port=/dev/ttyUSB0
sock=/tmp/model.sock
ctl() { /bin/adapter-model ctl $sock "$@"; }

load_modules() {
    for module in $(cat /modules/load-order.txt); do
        insmod /modules/$module || echo "insmod $module failed"
    done
    mount -t configfs none /sys/kernel/config
}

# The bit-bang holder: one kavril --bitbang reading a VALUE a line from a FIFO, so that it
# keeps the chip from one row to the next. Its reports go to /tmp/bb.out, a line each.
bb_start() {
    rm -f /tmp/bb.in /tmp/bb.out /tmp/bb.err
    mkfifo /tmp/bb.in
    : >/tmp/bb.out
    /kavril-dynamic --bitbang -p $port - </tmp/bb.in >/tmp/bb.out 2>/tmp/bb.err &
    bb=$!
    exec 3>/tmp/bb.in
    bb_sent=0 bb_rc=
}

bb_alive() { [ -z "$bb_rc" ] && kill -0 $bb 2>/dev/null; }

# The holder's exit status, waited for once.
bb_end() {
    [ -n "$bb_rc" ] || { wait $bb; bb_rc=$?; }
    cp /tmp/bb.err /tmp/err
    return $bb_rc
}

# VALUE to the holder; once it has gone (a chip it refused), a kavril --bitbang of its own.
bb_word() {
    if ! bb_alive; then
        bb_end
        out=$(/kavril-dynamic --bitbang -p $port $1 </dev/null 2>/tmp/err)
        return
    fi
    bb_sent=$((bb_sent + 1))
    echo "$1" >&3 2>/dev/null
    n=0
    while [ "$(wc -l </tmp/bb.out)" -lt $bb_sent ] && bb_alive && [ $n -lt 500 ]; do
        usleep 10000
        n=$((n + 1))
    done
    out=$(sed -n "${bb_sent}p" /tmp/bb.out)
    [ -n "$out" ] && bb_alive && return 0
    bb_end
}

wait_port() {
    n=0
    while [ ! -e $port ] && [ $n -lt 200 ]; do usleep 25000; n=$((n + 1)); done
    [ -e $port ] && chmod 666 $port
    echo "driver $(basename "$(readlink /sys/class/tty/ttyUSB0/device/driver)")"
}

run_case() {  # NUMBER KIND NAME VALUE
    i=$1 kind=$2 name=$3 value=$4
    : >/tmp/err
    ctl mark $i >/dev/null
    case "$kind" in
    first | word) out=$(/kavril -p $port $value </dev/null 2>/tmp/err) ;;
    refused)
        ctl stop-at 6 >/dev/null
        /kavril -p $port $value </dev/null >/tmp/held.out 2>/tmp/held.err &
        holder=$!
        timeout 20 /bin/adapter-model ctl $sock wait-stopped >/dev/null
        out=$(/bin/guest-helper as 65534 /kavril -p $port 0xFF </dev/null 2>/tmp/err)
        rc=$?
        ctl resume >/dev/null
        wait $holder
        echo "holder $i rc=$?"
        sed "s/^/hout $i /" /tmp/held.out
        sed "s/^/herr $i /" /tmp/held.err
        (exit $rc)
        ;;
    gone)
        ctl unplug-at 6 >/dev/null
        out=$(/kavril -p $port $value </dev/null 2>/tmp/err)
        ;;
    replug)
        ctl replug >/dev/null
        out=$(wait_port)
        [ -e $port ]
        ;;
    bitbang-open)
        bb_start
        bb_word $value
        ;;
    bitbang) bb_word $value ;;
    bitbang-refused)
        if bb_alive; then
            out=$(/bin/guest-helper as 65534 /kavril -p $port $value </dev/null 2>/tmp/err)
            rc=$?
            /kavril-dynamic --bitbang -p $port $value </dev/null >/tmp/second.out 2>/tmp/second.err
            echo "holder $i rc=$?"
            sed "s/^/hout $i /" /tmp/second.out
            sed "s/^/herr $i /" /tmp/second.err
            (exit $rc)
        else
            bb_word $value
        fi
        ;;
    bitbang-close)
        bb_alive && kill -TERM $bb
        exec 3>&-
        bb_end
        rc=$?
        out=$(wait_port)
        (exit $rc)
        ;;
    bitbang-once)
        out=$(/kavril-dynamic --bitbang -p $port $value </dev/null 2>/tmp/err)
        rc=$?
        echo "holder $i rc=$rc"
        wait_port | sed "s/^/hout $i /"
        (exit $rc)
        ;;
    bitbang-gone)
        ctl unplug-at 2 >/dev/null
        out=$(/kavril-dynamic --bitbang -p $port $value </dev/null 2>/tmp/err)
        rc=$?
        ctl unplug-at 0 >/dev/null
        (exit $rc)
        ;;
    *) out="unknown kind $kind" ;;
    esac
    rc=$?
    echo "case $i $name rc=$rc"
    echo "$out" | sed "s/^/out $i /"
    sed "s/^/err $i /" /tmp/err
}

run_chip() {
    chip=$1
    echo "chip $chip"
    rm -f $sock
    /bin/adapter-model serve $chip $port /tmp/$chip.log $sock 2>/tmp/model.err &
    model=$!
    n=0
    while [ ! -e $port ] && [ $n -lt 300 ]; do usleep 50000; n=$((n + 1)); done
    if [ -e $port ]; then
        chmod 666 $port
        echo "driver $chip $(basename "$(readlink /sys/class/tty/ttyUSB0/device/driver)")"
        i=0
        while read -r kind name value; do
            case "$kind" in '' | '#'*) continue ;; esac
            i=$((i + 1))
            run_case $i $kind $name $value
        done </cases.txt
        ctl mark $((i + 1)) >/dev/null
    else
        echo "no-port $chip"
    fi
    ctl quit >/dev/null
    wait $model
    echo "model $chip rc=$?"
    sed "s/^/usb /" /tmp/$chip.log
    sed "s/^/model-err $chip /" /tmp/model.err
    echo "chip-done $chip"
}

run_all() {
    echo "guest up: $(uname -r)"
    load_modules
    for chip in $(cat /chips.txt); do run_chip $chip; done
    dmesg | grep -Ei 'usb|ch341|cp210x|pl2303|ftdi|gadget' | sed "s/^/dmesg /"
    echo "guest done"
}

run_all 2>&1 | /bin/guest-helper console
poweroff -f
