#!/usr/bin/env bash
# usage: image.sh SOURCE BUILD MODEL OUT
# What the system guest boots (tests/system/boot.sh):
# - OUT/image, a link to the base: a Debian 12 root filesystem from the Debian archive
#   (mmdebstrap) with Debian's kernel, systemd, dbus, sudo, curl and the dependencies of the
#   kavril package already in, as base.img (ext4) with its vmlinuz and initrd.img. It is kept
#   in the cache folder ($KAVRIL_SYSTEM_CACHE, else ~/.cache/kavril-system) under a key of all
#   that went into it, and made again when that changes;
# - OUT/payload.img, new each run: the packages made from BUILD (tools/build-debs.sh), the CH340
#   chip model MODEL, the guest's scripts and the README's block between its system-guest
#   markers.
# Needs root (mmdebstrap's root mode); elsewhere it says why and exits 77, which ctest skips.
set -eu

source=$1 build=$2 model=$3 out=$4
here=$(cd "$(dirname "$0")" && pwd)
die() { echo "system image: $*" >&2; exit 1; }

mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out/skipped" "$out/image" "$out/payload.img"
# Inside tools/private-dev an unprivileged caller is root of a user namespace of one user,
# in which apt and dpkg cannot hand files to their owners.
read -r _ outside count </proc/self/uid_map
if [ "$outside" != 0 ] || [ "$count" != 4294967295 ]; then
    echo "system image: not root: mmdebstrap cannot build the guest's root filesystem" |
        tee "$out/skipped"
    exit 77
fi
command -v mmdebstrap >/dev/null || die "no mmdebstrap: tools/install-deps.sh installs it"

# The packages first: the base takes their dependencies.
rm -rf "$out/debs"
"$source/tools/build-debs.sh" "$build" "$out/debs"
deb=$(ls "$out"/debs/kavril_*.deb)
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' |
    sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | sort -u)
# systemd with what it recommends (dbus), as an installed Debian has it; sudo and curl for the
# README and the checks.
packages=$(echo systemd-sysv udev kmod dbus libnss-systemd sudo curl linux-image-amd64 $depends |
    tr ' ' ',')

mirrors=("deb http://deb.debian.org/debian bookworm main"
         "deb http://deb.debian.org/debian bookworm-updates main"
         "deb http://deb.debian.org/debian-security bookworm-security main")

build_base() {  # DIR: DIR/base.img, DIR/vmlinuz, DIR/initrd.img
    local dir=$1
    mkdir "$dir/chroot"
    # The chroot sits on a nodev mount: a device node made there opens nothing, so mmdebstrap
    # binds in the few nodes /dev has here instead, and no console or tty of this machine is
    # ever inside.
    mount --bind "$dir/chroot" "$dir/chroot"
    mount -o remount,bind,nodev "$dir/chroot"
    TMPDIR=$dir/chroot mmdebstrap --mode=root --variant=minbase --include="$packages" \
        --customize-hook='echo kavril-guest >"$1/etc/hostname"' \
        --customize-hook='printf "127.0.0.1 localhost\n127.0.1.1 kavril-guest\n" >"$1/etc/hosts"' \
        --customize-hook='echo 4b415652494c2073797374656d207465 >"$1/etc/machine-id"' \
        --customize-hook='mkdir -p "$1/var/log/journal"' \
        --customize-hook="copy-in $here/guest/kavril-system.service /etc/systemd/system" \
        --customize-hook='chroot "$1" systemctl enable kavril-system.service' \
        --customize-hook='chroot "$1" systemctl mask apt-daily.timer apt-daily-upgrade.timer' \
        bookworm "$dir/chroot/root" "${mirrors[@]}" </dev/null >"$dir/mmdebstrap.log" 2>&1 || {
        tail -n 30 "$dir/mmdebstrap.log" >&2
        die "mmdebstrap failed (the Debian archive out of reach?)"
    }
    cp "$dir"/chroot/root/boot/vmlinuz-* "$dir/vmlinuz"
    cp "$dir"/chroot/root/boot/initrd.img-* "$dir/initrd.img"
    mke2fs -q -t ext4 -L root -d "$dir/chroot/root" "$dir/base.img" 3G
    rm -rf --one-file-system "$dir/chroot/root"
    umount "$dir/chroot"
    rmdir "$dir/chroot"
}

# The key: the packages asked for, how the base is made, and the unit baked into it.
key=$({ echo "$packages"; declare -f build_base; cat "$here/guest/kavril-system.service"; } |
    sha256sum | cut -c1-16)
cache=${KAVRIL_SYSTEM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kavril-system}
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ ! -s "$cache/$key/base.img" ]; then
    echo "system image: building the base $key" >&2
    work=$(mktemp -d "$cache/build.XXXXXX")
    trap 'umount "$work/chroot" 2>/dev/null || :; rm -rf --one-file-system "$work"' EXIT
    build_base "$work"
    rm -rf "$cache/$key"
    mv "$work" "$cache/$key"
    trap - EXIT
    # Only the newest bases are kept.
    ls -1dt "$cache"/*/ | tail -n +3 | xargs -r rm -rf
fi
ln -s "$cache/$key" "$out/image"

payload=$out/payload
rm -rf "$payload"
mkdir -p "$payload"
cp -r "$out/debs" "$payload/debs"
cp "$model" "$payload/adapter-model"
cp "$here/guest/run.sh" "$here/guest/name-ports" "$payload/"
sed -n '/^<!-- system-guest: begin -->$/,/^<!-- system-guest: end -->$/p' "$source/README.md" |
    sed -n 's/^    //p' >"$payload/readme-block.sh"
grep -q 'apt-get install \./kavril_' "$payload/readme-block.sh" ||
    die "README.md has no block between its system-guest markers that installs the package"
chmod 755 "$payload"/*
mke2fs -q -t ext4 -L kvsys -d "$payload" "$out/payload.img" 64M
