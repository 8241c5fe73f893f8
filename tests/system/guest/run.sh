#!/bin/bash
# The system test inside the guest, started by kavril-system.service once the system is up.
# Boot 1: the README's block as written (readme-block.sh, run by a user with sudo), then the
# checks on the service it started; reboot. Boot 2: the checks after the reboot; power off.
# Everything goes to ttyS1, a file on the host, read by tests/system/check.sh: for each check
# its "out NAME ..." lines, then "check NAME pass" or "check NAME fail".
# Not set -e: a check that fails says so and the next one still runs.
set -u
here=$(cd "$(dirname "$0")" && pwd)
state=/var/lib/kavril-system
mkdir -p $state
exec >/dev/ttyS1 2>&1
stty -F /dev/ttyS1 raw -echo

model=$here/adapter-model
sock=/run/adapter-model.sock
link=/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0
config=/etc/kavril/kavril.toml

# ---------------------------------------------------------------- helpers

wait_for() {  # SECONDS WHAT COMMAND...: until COMMAND succeeds, for SECONDS at most
    local until=$((SECONDS + $1)) what=$2
    shift 2
    until "$@"; do
        [ $SECONDS -lt $until ] || { echo "gave up waiting for $what"; return 1; }
        sleep 0.2
    done
}

ctl() { "$model" ctl $sock "$@"; }
# The register's latched outputs, as the chip model's CD4094 holds them.
outputs() { ctl outputs | sed -n 's/^outputs //p'; }
# relays is active low in the example: the wire carries the word inverted.
wire() { printf '%02X' $((~$1 & 0xFF)); }
expect_outputs() {  # WORD: the register shows it
    local got
    got=$(outputs)
    [ "$got" = "$(wire $1)" ] ||
        { echo "the register holds $got, not $(wire $1) (word $1)"; return 1; }
}

# The adapter: the CH340 model plugs in as a gadget on dummy_hcd; the guest's ch341 binds it.
plug() {
    modprobe -a dummy_hcd libcomposite usb_f_fs || return 1
    mountpoint -q /sys/kernel/config || mount -t configfs none /sys/kernel/config || return 1
    rm -f $sock
    "$model" serve ch341 /dev/ttyUSB0 $state/model-$1.log $sock 2>>$state/model.err &
    wait_for 30 "the chip model" test -S $sock || return 1
    wait_for 60 "$link" test -e $link
}

token() { cat /etc/kavril/token; }
api() {  # METHOD PATH [BODY [TOKEN]]: prints the status; the body in /tmp/api.body
    local method=$1 path=$2 body=${3:-} auth
    auth=${4-$(token)}
    local args=(-s -o /tmp/api.body -w '%{http_code}' -X "$method" --max-time 30)
    [ -n "$auth" ] && args+=(-H "Authorization: Bearer $auth")
    [ -n "$body" ] && args+=(-H 'Content-Type: application/json' -d "$body")
    curl "${args[@]}" "http://127.0.0.1:8094$path"
}
field() { grep -o "\"$1\":[^,}]*" /tmp/api.body | head -n 1 | cut -d: -f2-; }
status() { [ "$(api GET /api/ports/relays)" = 200 ]; }
connected() { status && [ "$(field connected)" = true ]; }
disconnected() { status && [ "$(field connected)" = false ]; }
run_id() { status && field run; }
send() {  # WORD: through the API, answered 200 and on the register
    local code
    code=$(api PUT /api/ports/relays "{\"word\": $1}")
    [ "$code" = 200 ] || { echo "PUT word $1: $code $(cat /tmp/api.body)"; return 1; }
    expect_outputs $1
}
loaded() { grep -q "^$1 " /proc/modules; }
as() {  # USER COMMAND: a login shell of USER, as a person gets one
    timeout 120 runuser -l "$1" -c "$2" </dev/null
}
active() { systemctl is-active -q kavril-serve; }
said() {  # TEXT: how many of the server's lines in the journal have TEXT
    journalctl -u kavril-serve -o cat --no-pager | grep -cF -- "$1"
}
says_more() {  # TEXT COUNT: more than COUNT of them
    [ "$(said "$1")" -gt "$2" ]
}

run_check() {  # NAME: check_NAME's output as "out NAME" lines, then its result
    local result=pass
    echo "begin $1 at $(cut -d' ' -f1 /proc/uptime) s"
    "check_$1" >$state/out 2>&1 </dev/null || result=fail
    [ -z "$(tail -c 1 $state/out)" ] || echo >>$state/out
    sed "s/^/out $1 /" $state/out
    echo "check $1 $result"
}

# ---------------------------------------------------------------- boot 1: install and run

setup() {
    useradd -m -s /bin/bash -G sudo admin
    echo 'admin ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/admin
    chmod 440 /etc/sudoers.d/admin
    useradd -m -s /bin/bash -G dialout dee
    useradd -m -s /bin/bash nob
    cp $here/debs/kavril_*.deb $here/readme-block.sh /home/admin/
    chown admin: /home/admin/*
}

check_readme_block() {
    [ ! -e /usr/bin/kavril ] && [ ! -e /etc/kavril ] || { echo "not a fresh install"; return 1; }
    # The late-driver check below needs the adapters' drivers out until the unit loads them.
    for module in usbserial ch341 cdc_acm; do
        ! loaded $module || { echo "$module is loaded before the install"; return 1; }
    done
    cat /home/admin/readme-block.sh
    as admin "SUDO_EDITOR=$here/name-ports bash -eux ./readme-block.sh"
}

check_enable_start() {
    local enabled
    enabled=$(systemctl is-enabled kavril-serve)
    [ "$enabled" = enabled ] || { echo "is-enabled: $enabled"; return 1; }
    active || { systemctl status kavril-serve --no-pager; return 1; }
    # Loaded for the unit before it started, so that DeviceAllow= found their majors.
    for module in usbserial cdc_acm; do
        loaded $module || { echo "$module is not loaded"; return 1; }
    done
    grep -E ' (ttyUSB|ttyACM)$' /proc/devices
    disconnected || { echo "relays before any adapter: $(cat /tmp/api.body)"; return 1; }
}

check_late_driver_connects() {
    ! loaded ch341 || { echo "ch341 is loaded before the adapter came: nothing to show"; return 1; }
    plug 1 || return 1
    loaded ch341 || { echo "the adapter came without ch341"; return 1; }
    readlink -f $link
    wait_for 60 "the server to reach the adapter" connected || { cat /tmp/api.body; return 1; }
    send 5
}

check_page_and_api() {
    local code before
    code=$(api GET / "" "")
    [ "$code" = 200 ] && grep -qi '<html' /tmp/api.body || { echo "the page: $code"; return 1; }
    code=$(api GET /api/ports "" "")
    [ "$code" = 401 ] || { echo "GET /api/ports without the token: $code"; return 1; }
    code=$(api GET /api/ports "" "not-the-token-not-the-token")
    [ "$code" = 401 ] || { echo "GET /api/ports with a wrong token: $code"; return 1; }
    code=$(api GET /api/ports)
    [ "$code" = 200 ] && grep -q '"name":"relays"' /tmp/api.body ||
        { echo "GET /api/ports with the token: $code"; return 1; }
    before=$(outputs)
    code=$(api PUT /api/ports/relays '{"word": 0}' "")
    [ "$code" = 401 ] || { echo "PUT without the token: $code"; return 1; }
    [ "$(outputs)" = "$before" ] ||
        { echo "a PUT without the token reached the register"; return 1; }
    send 9
}

check_dialout_socket() {
    local code
    send 9 || return 1
    as dee 'id; kavril -p relays on lamp' || { echo "dee's kavril failed"; return 1; }
    expect_outputs 11 || return 1
    code=$(as dee 'curl -s -o /dev/null -w "%{http_code}" \
        --unix-socket /run/kavril/kavril.sock http://localhost/api/ports')
    [ "$code" = 200 ] || { echo "dee's GET over the socket: $code"; return 1; }
}

check_nodialout_refused() {
    local before rc
    before=$(outputs)
    as nob 'id; kavril -p relays on fan' >$state/nob.out 2>&1
    rc=$?
    cat $state/nob.out
    [ $rc -ne 0 ] || { echo "nob, not in dialout, changed the outputs"; return 1; }
    [ "$(outputs)" = "$before" ] || { echo "nob's kavril reached the register"; return 1; }
    # A whole word needs no known word: refused by the socket and the device alike.
    ! as nob 'kavril -p relays 0x00' || { echo "nob sent a whole word"; return 1; }
    [ "$(outputs)" = "$before" ] || { echo "nob's whole word reached the register"; return 1; }
    ! as nob 'curl -s --unix-socket /run/kavril/kavril.sock http://localhost/api/ports' ||
        { echo "nob reached the socket"; return 1; }
}

check_nodialout_told_why() {
    cat $state/nob.out
    # The tool should say that the service's socket refused the user, not guess at the word.
    if grep -qi 'not known' $state/nob.out; then
        echo "symptom: told the word is not known"
        return 1
    fi
    grep -qiE 'kavril\.sock|permission' $state/nob.out
}

check_reload() {
    local run before
    run=$(run_id) || return 1
    before=$(said 'SIGHUP: config read again')
    sed -i 's/^\(outputs = \["pump", "lamp", "fan", "heater"\)\]$/\1, "gate"]/' $config
    grep -q '"gate"' $config || { echo "the example's outputs line is not as expected"; return 1; }
    systemctl reload kavril-serve || return 1
    wait_for 60 "the reload" says_more 'SIGHUP: config read again' "$before" || return 1
    status && grep -q '"outputs":\["pump","lamp","fan","heater","gate"\]' /tmp/api.body ||
        { echo "after the reload: $(cat /tmp/api.body)"; return 1; }
    [ "$(field run)" = "$run" ] || { echo "the run changed: $run to $(field run)"; return 1; }
    [ "$(field word)" = 11 ] || { echo "the word was not kept: $(field word)"; return 1; }
    expect_outputs 11
}

check_reload_bad_config_kept_out() {
    local rc=0
    cp $config $state/good.toml
    bad_config_kept_out || rc=1
    # The checks after this one start from the good file.
    cp $state/good.toml $config
    return $rc
}

bad_config_kept_out() {
    local run before rc
    run=$(run_id) || return 1
    before=$(said 'serving as before')
    printf '\n[port.broken\n' >>$config
    kavril config check --config $config
    rc=$?
    [ $rc = 2 ] || { echo "config check of a bad file: exit $rc"; return 1; }
    systemctl reload kavril-serve || return 1
    wait_for 60 "the server to log the bad config" says_more 'serving as before' "$before" ||
        return 1
    journalctl -u kavril-serve -o cat --no-pager | grep -F 'serving as before'
    active || { echo "the bad config stopped the service"; return 1; }
    status && grep -q '"gate"' /tmp/api.body || { echo "after: $(cat /tmp/api.body)"; return 1; }
    [ "$(field run)" = "$run" ] || { echo "the run changed"; return 1; }
    send 3
}

check_config_check_warns_of_console() {
    local device rc failed=0
    # The guest's console is ttyS0 (console=ttyS0); config check opens no port, and a port on
    # the console is a warning on its line, the file still good.
    for device in /dev/console /dev/$(sed 's/.* //' /sys/class/tty/console/active); do
        printf '[port.console]\ndevice = "%s"\n' $device >/tmp/console.toml
        kavril config check --config /tmp/console.toml >/tmp/console.out
        rc=$?
        cat /tmp/console.out
        echo "$device: exit $rc"
        [ $rc = 0 ] || { echo "config check refused $device"; failed=1; }
        grep -q "^port console  $device  .*warning: $device is the kernel's console" \
            /tmp/console.out || { echo "no warning for $device"; failed=1; }
    done
    [ $failed = 0 ]
}

check_restart_restores() {
    local run
    sed -i 's/^startup = 0x00$/startup = "restore"/' $config
    grep -q '^startup = "restore"$' $config ||
        { echo "the example has no startup = 0x00"; return 1; }
    send 11 || return 1
    systemctl stop kavril-serve || return 1
    # Stopped, the tool drives the adapter itself: the register now holds something else.
    kavril -p /dev/ttyUSB0 0xFF || return 1
    [ "$(outputs)" = FF ] || { echo "the tool's own 0xFF did not arrive"; return 1; }
    systemctl start kavril-serve || return 1
    wait_for 60 "the restored word" expect_outputs 11 || return 1
    status && [ "$(field word)" = 11 ] ||
        { echo "after the start: $(cat /tmp/api.body)"; return 1; }
    run=$(field run)
    systemctl restart kavril-serve || return 1
    status || return 1
    [ "$(field run)" != "$run" ] || { echo "the same run after a restart"; return 1; }
    [ "$(field word)" = 11 ] || { echo "the word after the restart: $(field word)"; return 1; }
    expect_outputs 11
}

check_pulse_then_stop() {
    local rc=0
    pulse_then_stop || rc=1
    # The checks after this one need the service; an earlier failure may have left it stopped.
    active || systemctl start kavril-serve || rc=1
    status && [ "$(field word)" = 11 ] || { echo "after the start: $(cat /tmp/api.body)"; rc=1; }
    return $rc
}

pulse_then_stop() {
    local result
    as dee 'kavril -p relays pulse fan 5m' || return 1
    wait_for 30 "the fan on" expect_outputs 15 || return 1
    systemctl stop kavril-serve || return 1
    # Stopping ends the pulse with the fan off; the state saved is the word at rest.
    expect_outputs 11 || return 1
    result=$(systemctl show -p Result --value kavril-serve)
    [ "$result" = success ] || { echo "the stop: $result"; return 1; }
    cat /var/lib/kavril/state.json
    # The outputs' times ("changed", "on_since") are objects of their own within the port's.
    tr -d ' \n' </var/lib/kavril/state.json | sed 's/"\(changed\|on_since\)":{[^}]*},//g' |
        grep -q '"relays":{[^}]*"word":11[,}]' ||
        { echo "the state file does not hold 11"; return 1; }
}

check_unplug_shows_disconnected() {
    connected || { echo "not connected before the unplug"; return 1; }
    ctl unplug
    [ ! -e /dev/ttyUSB0 ] || { echo "the tty stayed"; return 1; }
    wait_for 15 "the port to show disconnected" disconnected || {
        [ "$(field connected)" = true ] && echo "symptom: still connected"
        cat /tmp/api.body
        return 1
    }
}

check_unplug_change_refused() {
    local code
    [ ! -e /dev/ttyUSB0 ] || { echo "the adapter is still plugged in"; return 1; }
    code=$(api PUT /api/ports/relays '{"word": 6}')
    cat /tmp/api.body
    [ "$code" = 503 ] && [ "$(field transmitted)" = false ] || { echo "PUT: $code"; return 1; }
    wait_for 15 "the port to show disconnected" disconnected || { cat /tmp/api.body; return 1; }
}

check_replug_reconnects() {
    ctl replug
    wait_for 60 "$link" test -e $link || return 1
    wait_for 60 "the server to take the adapter again" connected || { cat /tmp/api.body; return 1; }
    send 6
}

# ---------------------------------------------------------------- boot 2: after a reboot

check_reboot_enabled_starts() {
    wait_for 60 "the service" active || { systemctl status kavril-serve --no-pager; return 1; }
    loaded usbserial || { echo "usbserial is not loaded"; return 1; }
    ! loaded ch341 || { echo "ch341 is loaded with no adapter: nothing to show"; return 1; }
    disconnected || { echo "relays with no adapter: $(cat /tmp/api.body)"; return 1; }
}

check_reboot_late_adapter_connects() {
    plug 2 || return 1
    wait_for 60 "the server to reach the adapter" connected || { cat /tmp/api.body; return 1; }
    send 12
}

restarted() {  # PID: another main process, and active
    [ "$(systemctl show -p MainPID --value kavril-serve)" != "$1" ] && active
}

check_kill9_restarts() {
    local pid run restarts
    pid=$(systemctl show -p MainPID --value kavril-serve)
    restarts=$(systemctl show -p NRestarts --value kavril-serve)
    run=$(run_id) || return 1
    kill -9 "$pid"
    wait_for 60 "a new server" restarted "$pid" || return 1
    [ "$(systemctl show -p NRestarts --value kavril-serve)" = $((restarts + 1)) ] ||
        { echo "NRestarts: $(systemctl show -p NRestarts --value kavril-serve)"; return 1; }
    wait_for 60 "the new server to answer" status || return 1
    [ "$(field run)" != "$run" ] || { echo "the same run"; return 1; }
    [ "$(field word)" = 12 ] || { echo "the word after kill -9: $(field word)"; return 1; }
    wait_for 60 "the new server to reach the adapter" connected || return 1
    as dee 'kavril -p relays on pump' || return 1
    expect_outputs 13 || return 1
    ! ls /var/lib/kavril/ | grep kavril-tmp || { echo "a temporary state file was left"; return 1; }
}

check_journal() {
    local lines
    journalctl --list-boots --no-pager
    lines=$(journalctl -u kavril-serve -o cat --no-pager)
    for expected in 'kavril serve: listening on http://127.0.0.1:8094/' \
        ' relays 0B "zarn: data transmitted F4"' ' startup relays 0B ' ' stop relays 0B ' \
        'SIGHUP: config read again; serving with it' 'still serving as before' \
        'SIGTERM: finishing the call under way' 'kavril serve: stopped'; do
        grep -qF -- "$expected" <<<"$lines" || { echo "no line with: $expected"; return 1; }
    done
    # Both boots' lines are there: the journal is kept.
    for boot in -1 0; do
        journalctl -b $boot -u kavril-serve -o cat --no-pager | grep -q 'listening on' ||
            { echo "no start in boot $boot"; return 1; }
    done
    ! grep -qF -- "$(token)" <<<"$lines" || { echo "the token is in the journal"; return 1; }
}

end_with() {  # reboot or poweroff; at once if systemd will not
    sync
    systemctl "$1" || systemctl --force --force "$1"
}

tell() {  # what the host may want to read when something failed
    journalctl -b -u kavril-serve -u 'modprobe@*' -o short-monotonic --no-pager |
        sed 's/^/journal /'
    sed 's/^/model-err /' $state/model.err 2>/dev/null
    dmesg | grep -Ei 'usb|ch341|gadget' | sed 's/^/dmesg /'
}

# Where the run is: a boot that finds it mid-way (a crash, a reboot too early) ends it.
phase=$(cat $state/phase 2>/dev/null || echo new)
echo "boot ($phase): $(uname -r)"
case $phase in
new)
    echo "boot 1" >$state/phase
    setup
    for name in readme_block enable_start late_driver_connects page_and_api dialout_socket \
        nodialout_refused nodialout_told_why reload reload_bad_config_kept_out \
        config_check_warns_of_console restart_restores pulse_then_stop unplug_shows_disconnected \
        unplug_change_refused replug_reconnects; do
        run_check $name
    done
    tell
    echo rebooting >$state/phase
    echo "rebooting"
    end_with reboot
    ;;
rebooting)
    echo "boot 2" >$state/phase
    for name in reboot_enabled_starts reboot_late_adapter_connects kill9_restarts journal; do
        run_check $name
    done
    tell
    echo done >$state/phase
    ctl quit >/dev/null
    echo "guest done"
    end_with poweroff
    ;;
*)
    echo "a boot after $phase: powering off"
    end_with poweroff
    ;;
esac
