#!/bin/busybox sh
# /init of the USB serial guest: loads the kernel's own USB modules, waits for the FTDI adapter
# QEMU plugs in, runs every row of /cases.txt once, in order, each behind its case mark, and
# powers off. Everything it says goes to the debug console; the adapter's far side is null.
/bin/busybox mkdir -p /proc /sys /dev /tmp
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s /bin
export PATH=/bin
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp

port=/dev/ttyUSB0

load_modules() {
    depmod || echo "depmod failed"
    modprobe uhci_hcd || echo "modprobe uhci_hcd failed"
    modprobe ftdi_sio || echo "modprobe ftdi_sio failed"
    n=0
    while [ ! -e $port ] && [ $n -lt 200 ]; do usleep 50000; n=$((n + 1)); done
    # Everyone may open it: a second opener is refused for the hold, not for its file mode.
    chmod 666 $port
    echo "driver $(basename "$(readlink /sys/class/tty/ttyUSB0/device/driver)")"
}

# The holder sends its first word, then waits; the second opener tries meanwhile.
refused() {  # NUMBER WIDTH FIRST SECOND
    /kavril -p $port $2 --interval 2s $3 $4 </dev/null >/tmp/out 2>/tmp/err &
    holder=$!
    n=0
    while [ "$(wc -l </tmp/out)" -lt 1 ] && [ $n -lt 200 ]; do usleep 20000; n=$((n + 1)); done
    /bin/usb-helper as 65534 /kavril -p $port 0xFF </dev/null >/dev/null 2>/tmp/second-err
    echo "second $1 rc=$?"
    sed "s/^/serr $1 /" /tmp/second-err
    wait $holder
}

run_cases() {
    echo "guest up: $(uname -r)"
    load_modules
    i=0
    while read -r kind name registers bits values; do
        case "$kind" in '' | '#'*) continue ;; esac
        i=$((i + 1))
        width=""
        [ "$bits" = - ] || width="-n $bits"
        : >/tmp/out
        : >/tmp/err
        /bin/usb-helper case $i
        case "$kind" in
        first | call | held) /kavril -p $port $width $values </dev/null >/tmp/out 2>/tmp/err ;;
        refused) refused $i "$width" $values ;;
        timed-calls) /bin/word-timer $port calls $values </dev/null >/tmp/out 2>/tmp/err ;;
        timed-held) /bin/word-timer $port held $values </dev/null >/tmp/out 2>/tmp/err ;;
        *) echo "unknown kind $kind" >/tmp/err; false ;;
        esac
        rc=$?
        echo "case $i $name rc=$rc"
        sed "s/^/out $i /" /tmp/out
        sed "s/^/err $i /" /tmp/err
    done </cases.txt
    echo "guest done $i"
}

run_cases 2>&1 | /bin/usb-helper console
poweroff -f
